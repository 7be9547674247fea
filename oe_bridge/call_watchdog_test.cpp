// The call watchdog: an overrun runs the expiry action once, a call that
// returns in time does not; a watchdog's thread ends with it.
#include "oe_bridge/call_watchdog.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace ostrella::oe {
namespace {

using Clock = CallWatchdog::Clock;

TEST(CallWatchdogTest, RunsTheActionOnlyForCallsThatOverrun) {
  auto& watchdog = CallWatchdog::instance();
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  auto action = [&] {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  };
  // Disarmed in time: never runs, even after its deadline has passed.
  const auto inTime = watchdog.arm(Clock::now() + std::chrono::milliseconds(50), action);
  EXPECT_TRUE(watchdog.disarm(inTime));
  EXPECT_FALSE(watchdog.disarm(inTime));  // a ticket is disarmed once

  // Overrun: the action runs, and the late caller learns it.
  const auto late = watchdog.arm(Clock::now() + std::chrono::milliseconds(20), action);
  // One armed far ahead must not hold up the earlier one.
  const auto far = watchdog.arm(Clock::now() + std::chrono::hours(1), action);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return fired > 0; }));
  }
  EXPECT_FALSE(watchdog.disarm(late));
  EXPECT_TRUE(watchdog.disarm(far));
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, 1);
}

int threadCount() { return testing::threadCount(); }

// Calls that return at once, each armed and disarmed before the watchdog's
// thread gets to look, then one that overruns: it must still be caught.
// (A wake-up claimed for a call already disarmed once left every later,
// later-deadline call unwatched.)
TEST(CallWatchdogTest, AnOverrunAfterQuickCallsIsStillCaught) {
  auto& watchdog = CallWatchdog::instance();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    for (int quick = 0; quick < 3; ++quick) {
      const auto t = watchdog.arm(Clock::now() + std::chrono::milliseconds(20), [] {});
      EXPECT_TRUE(watchdog.disarm(t));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    const auto overrun = watchdog.arm(Clock::now() + std::chrono::milliseconds(30), [&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired; }));
    lock.unlock();
    EXPECT_FALSE(watchdog.disarm(overrun));
  }
}

TEST(CallWatchdogTest, StoppingJoinsItsThreadAndDropsWhatIsArmed) {
  // The process's watchdog runs already, so only this one's thread counts.
  CallWatchdog::instance();
  const int before = threadCount();
  auto owned = std::make_shared<int>(0);
  CallWatchdog::Ticket ticket = 0;
  {
    CallWatchdog watchdog;
    EXPECT_EQ(threadCount(), before + 1);
    ticket = watchdog.arm(Clock::now() + std::chrono::hours(1), [owned] { ++*owned; });
    EXPECT_EQ(owned.use_count(), 2);
    watchdog.stop();
    // The action is gone with the thread, and never ran; the late call
    // counts as returned in time.
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_TRUE(watchdog.disarm(ticket));
    watchdog.stop();  // twice is harmless, as is the destructor after it
  }
  EXPECT_EQ(*owned, 0);
  // A joined thread leaves the process's task list a moment after the join.
  for (int i = 0; i < 1000 && threadCount() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace ostrella::oe
