// A worker-thread object host: an object created by ProgID on a thread of
// its own with its own event loop; calls by name through a synchronous
// interface (run on that thread, the caller waits), "Begin_" calls started
// in the background, a cancel event with a request flag, shut-down, and the
// events OnCancel/OnFinish. The cancel watcher class binds an object to a
// host's cancel event by its handle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/automation.h"

namespace ostrella::threadhost {

// A thread's event loop: posted tasks and interval timers, run in order on
// the loop's thread.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop of the calling thread; nullptr on a thread without one.
  static EventLoop* current();

  // Runs `task` on the loop's thread, after the tasks posted before it.
  void post(std::function<void()> task);
  // Gives the loop a turn from inside a task: runs the tasks posted so far
  // and the timers that are due (what DoEvents does). On the loop's thread.
  void runPending();
  // A timer calling `tick` every `interval` while enabled (off when made).
  int addTimer(std::chrono::milliseconds interval, std::function<void()> tick);
  void setTimerEnabled(int id, bool on);
  bool timerEnabled(int id) const;
  void removeTimer(int id);

  // Runs on the calling thread (which becomes the loop's thread) until quit().
  void run();
  void quit();

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::function<void()> tick;
    bool enabled = false;
    bool running = false;
    std::chrono::steady_clock::time_point due;
  };
  bool runOnce(std::unique_lock<std::mutex>& lock);
  std::chrono::steady_clock::time_point nextDue() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Timer> timers_;
  int nextTimer_ = 1;
  bool quit_ = false;
};

// Process-wide cancel events, named by 32-bit handles as the host hands
// them to its objects.
namespace cancel {
std::int32_t create();
void release(std::int32_t handle);
// Signals the event (the host's cancel request); false for an unknown handle.
bool signal(std::int32_t handle);
bool isSignalled(std::int32_t handle);
// The object saw the request: the event is reset and counted.
void acknowledge(std::int32_t handle);
int acknowledgements(std::int32_t handle);
}  // namespace cancel

// The cancel watcher: AttachEvent(handle), IsCancelRequested,
// AcknowledgeCancel. Registered by registerThreadHostClasses().
inline constexpr std::string_view kCancelWatcherClsid = "{9B5E8AC2-337D-465F-A1F3-257564521643}";
inline constexpr std::string_view kCancelWatcherProgId = "ThreadHost.CancelWatcher";
void registerThreadHostClasses();

// One hosted object on its own thread.
class ThreadHost {
 public:
  using Event = std::function<void(const std::string& member)>;

  ThreadHost();
  // Shuts down when still running.
  ~ThreadHost();
  ThreadHost(const ThreadHost&) = delete;
  ThreadHost& operator=(const ThreadHost&) = delete;

  // Creates the object of class `progId` on the host's thread.
  Status createObject(std::string_view progId);
  // The synchronous interface: calls run on the host's thread, the caller
  // waits. A call made while a background call runs is served when that
  // call lets messages run (EventLoop::runPending), or after it.
  automation::ObjectRef syncObject();
  // The asynchronous surface: "Begin_<member>" starts the member with the
  // arguments on the host's thread and returns at once.
  automation::ObjectRef asyncObject();
  // The host's cancel event handle, for the object's InitCancelObject.
  std::int32_t cancelEvent() const { return cancelEvent_; }
  // Requests cancellation: signals the cancel event.
  void setCancelRequested(bool on);
  bool cancelRequested() const;
  // OnFinish(member) after a background call returned; OnCancel(member)
  // instead when cancellation was requested meanwhile. Raised on the host's
  // thread.
  void onFinish(Event handler);
  void onCancel(Event handler);
  // Ends the object and the thread. With `wait` (the optional argument
  // true), a background call still running is waited for; without it the
  // call already started also finishes first (the thread cannot be torn
  // away from a running call), but queued calls are dropped.
  void shutDown(bool wait = true);
  bool running() const;

 
  struct State;  // shared with the interfaces handed out

 private:
  std::shared_ptr<State> state_;
  std::int32_t cancelEvent_;
  std::thread thread_;
};

}  // namespace ostrella::threadhost
