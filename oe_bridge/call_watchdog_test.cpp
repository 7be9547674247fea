// The call watchdog: an overrun runs the expiry action once, a call that
// returns in time does not.
#include "oe_bridge/call_watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace ostrella::oe
