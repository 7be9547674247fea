// The event loop, the cancel watcher and the worker-thread host.
#include "platform/thread_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/test_env.h"

namespace ostrella::threadhost {
namespace {

using automation::Param;
using automation::ParamType;
using automation::Variant;

// Records the thread each call runs on; "Wait" lets queued calls in until
// it is released.
class Probe : public automation::Dispatch {
 public:
  // Each member is a callback over the call's argument vector. The test file calls "ThreadId",
  // "Add" and "Stop" through the host's sync object, and "Work" and "ThreadId" as "Begin_" calls
  // through its async object.
  Probe() {
    addMember("ThreadId", {}, [](std::vector<Variant>&) -> Result<Variant> {
      // The thread id's hash is masked to 31 bits so it fits a non-negative int32. The sync test
      // computes the same value on its own thread to compare.
      return Variant(static_cast<std::int32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()) & 0x7fffffff));
    });
    addMember("Add", {Param{ParamType::kInt32, true}}, [](std::vector<Variant>& args) -> Result<Variant> {
      // The argument is overwritten in place rather than returned; the sync test checks that the
      // caller's vector then holds 42 instead of 41.
      args[0] = Variant(args[0].asInt32() + 1);
      return Variant();
    });
    // Spins until "Stop" arrives, pumping the current event loop each turn so that sync calls
    // queued meanwhile run on this same thread.
    addMember("Work", {}, [this](std::vector<Variant>&) -> Result<Variant> {
      started = true;
      while (!stop) {
        EventLoop::current()->runPending();
        std::this_thread::yield();
      }
      return Variant();
    });
    addMember("Stop", {}, [this](std::vector<Variant>&) -> Result<Variant> {
      stop = true;
      return Variant();
    });
  }
  // Static so the tests can see that "Work" began without holding the Probe that the registered
  // factory creates.
  static inline std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
};

// Each test gets the host classes and a fresh "Test.Probe" registration, which the destructor
// removes again.
class ThreadHostTest : public ::testing::Test {
 protected:
  ThreadHostTest() {
    registerThreadHostClasses();
    automation::registerClass("Test.Probe", "", []() -> Result<automation::ObjectRef> {
      return automation::ObjectRef(std::make_shared<Probe>());
    });
    // Cleared per test because the flag is static and outlives each Probe.
    Probe::started = false;
  }
  ~ThreadHostTest() override { automation::unregisterClass("Test.Probe"); }
};

TEST_F(ThreadHostTest, SyncCallsRunOnTheHostsThreadAndWriteBack) {
  ThreadHost host;
  ASSERT_TRUE(host.createObject("Test.Probe"));
  // An unregistered class name makes creation fail without affecting the object already created.
  EXPECT_FALSE(host.createObject("Test.Missing"));
  auto sync = host.syncObject();
  const auto here = static_cast<std::int32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()) & 0x7fffffff);
  // Differing ids show the call ran on another thread than the test's.
  EXPECT_NE(*sync->call("ThreadId"), Variant(here));
  std::vector<Variant> args{std::int32_t{41}};
  ASSERT_TRUE(sync->invoke("Add", args));
  EXPECT_EQ(args[0], Variant(std::int32_t{42}));
  host.shutDown(true);
  // After shutDown the sync object is still held here, but calls on it fail.
  EXPECT_FALSE(sync->call("ThreadId"));
}

TEST_F(ThreadHostTest, BeginCallsFinishOrCancelAndServeSyncCallsMeanwhile) {
  ThreadHost host;
  ASSERT_TRUE(host.createObject("Test.Probe"));
  std::mutex mu;
  std::vector<std::string> events;
  host.onFinish([&](const std::string& m) {
    std::lock_guard lock(mu);
    events.push_back("finish " + m);
  });
  host.onCancel([&](const std::string& m) {
    std::lock_guard lock(mu);
    events.push_back("cancel " + m);
  });
  // A plain member name is refused on the async object.
  EXPECT_FALSE(host.asyncObject()->call("Work"));  // only "Begin_" calls
  ASSERT_TRUE(host.asyncObject()->call("Begin_Work"));
  ASSERT_TRUE(testing::eventually([] { return Probe::started.load(); }));
  // Served while Work lets messages run.
  ASSERT_TRUE(host.syncObject()->call("Stop"));
  // The finish callback runs on another thread, so the events are read under the mutex and polled.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return events.size() == 1;
  }));
  host.setCancelRequested(true);
  EXPECT_TRUE(host.cancelRequested());
  // With cancel requested, the next begun call reports through onCancel instead of onFinish.
  ASSERT_TRUE(host.asyncObject()->call("Begin_ThreadId"));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return events.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"finish Work", "cancel ThreadId"}));
}

TEST_F(ThreadHostTest, CancelWatcherByClassIdentifier) {
  ThreadHost host;
  auto watcher = automation::createObject(kCancelWatcherClsid);
  ASSERT_TRUE(watcher);
  // Attaching the host's cancel event ties the watcher's answers to host.setCancelRequested.
  ASSERT_TRUE((*watcher)->call("AttachEvent", {host.cancelEvent()}));
  EXPECT_EQ(*(*watcher)->call("IsCancelRequested"), Variant(false));
  host.setCancelRequested(true);
  EXPECT_EQ(*(*watcher)->call("IsCancelRequested"), Variant(true));
  ASSERT_TRUE((*watcher)->call("AcknowledgeCancel"));
  EXPECT_EQ(*(*watcher)->call("IsCancelRequested"), Variant(false));
  // Acknowledging both clears the flag seen by the watcher and counts one acknowledgement on the
  // event.
  EXPECT_EQ(cancel::acknowledgements(host.cancelEvent()), 1);
}

TEST(EventLoop, TimerTicksWhileEnabled) {
  EventLoop loop;
  std::thread runner([&] { loop.run(); });
  std::atomic<int> ticks{0};
  const int timer = loop.addTimer(std::chrono::milliseconds(5), [&] { ++ticks; });
  // A new timer starts disabled.
  EXPECT_FALSE(loop.timerEnabled(timer));
  loop.setTimerEnabled(timer, true);
  ASSERT_TRUE(testing::eventually([&] { return ticks >= 3; }));
  loop.setTimerEnabled(timer, false);
  // A tick already running may end; then the count stays.
  std::atomic<bool> marker{false};
  loop.post([&] { marker = true; });
  ASSERT_TRUE(testing::eventually([&] { return marker.load(); }));
  // Read only after a posted call has run, so no tick from before the disable can still be
  // counting.
  const int seen = ticks;
  std::atomic<bool> again{false};
  loop.post([&] { again = true; });
  ASSERT_TRUE(testing::eventually([&] { return again.load(); }));
  EXPECT_EQ(ticks, seen);
  loop.quit();
  runner.join();
}

}  // namespace
}  // namespace ostrella::threadhost
