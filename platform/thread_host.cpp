// The event loop, cancel events and the worker-thread host.
#include "platform/thread_host.h"

#include <future>
#include <unordered_map>

#include "platform/ascii.h"

namespace ostrella::threadhost {

namespace {
// Set by run() for as long as it runs on this thread and restored afterwards; runSync compares it
// with its own loop to tell whether it is already on the host's thread.
thread_local EventLoop* tCurrentLoop = nullptr;
}  // namespace

// ---------------------------------------------------------------- loop

EventLoop::EventLoop() = default;
EventLoop::~EventLoop() = default;

EventLoop* EventLoop::current() { return tCurrentLoop; }

// The lock covers only the push; the notify wakes run() when it is blocked in either of its waits.
void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

// Disabled timers and timers whose tick is on the stack are skipped; max() means nothing is
// scheduled. The caller holds mu_.
std::chrono::steady_clock::time_point EventLoop::nextDue() const {
  auto due = std::chrono::steady_clock::time_point::max();
  for (const auto& [id, t] : timers_)
    if (t.enabled && !t.running && t.due < due) due = t.due;
  return due;
}

// Runs one posted task, else one due timer; false when nothing was ready.
bool EventLoop::runOnce(std::unique_lock<std::mutex>& lock) {
  // Posted tasks come before timers, so a steady stream of posts delays due timers. The lock is
  // dropped around the call so the task can post or call runPending without deadlocking on mu_.
  if (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, t] : timers_) {
    if (!t.enabled || t.running || t.due > now) continue;
    // Keeps a nested runPending inside this tick from starting the same timer again.
    t.running = true;
    // Runs a copy, so removeTimer or addTimer during the tick cannot destroy the function that is
    // running.
    auto tick = t.tick;
    const int timerId = id;
    lock.unlock();
    tick();
    lock.lock();
    // Looked up again because the tick may have removed its timer. The next due time counts from
    // the end of the tick: with a 100 ms interval and a 30 ms tick, the next tick starts about 130
    // ms after this one started.
    if (auto it = timers_.find(timerId); it != timers_.end()) {
      it->second.running = false;
      it->second.due = std::chrono::steady_clock::now() + it->second.interval;
    }
    return true;
  }
  return false;
}

void EventLoop::runPending() {
  std::unique_lock lock(mu_);
  // Only what is there now: a task that posts another does not keep the
  // caller here for ever.
  std::size_t budget = tasks_.size() + timers_.size();
  // The budget counts what exists on entry: with 2 tasks and 3 timers there are at most 5 turns,
  // and the loop stops earlier once nothing is ready.
  while (budget-- > 0 && runOnce(lock)) {
  }
}

// Ids start at 1 and only count up. A new timer stays off until setTimerEnabled turns it on.
int EventLoop::addTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
  std::lock_guard lock(mu_);
  const int id = nextTimer_++;
  timers_[id] = Timer{interval, std::move(tick), false, false, {}};
  return id;
}

void EventLoop::setTimerEnabled(int id, bool on) {
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // Only a switch from off to on restarts the interval; enabling a timer that is already on
    // keeps its due time.
    if (on && !it->second.enabled) it->second.due = std::chrono::steady_clock::now() + it->second.interval;
    it->second.enabled = on;
  }
  cv_.notify_all();
}

bool EventLoop::timerEnabled(int id) const {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  return it != timers_.end() && it->second.enabled;
}

void EventLoop::removeTimer(int id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

void EventLoop::run() {
  // The previous value is kept so that a run() nested inside a task restores the outer loop as
  // current.
  EventLoop* previous = tCurrentLoop;
  tCurrentLoop = this;
  std::unique_lock lock(mu_);
  // quit_ is never cleared, so once quit() has been called, later calls to run() return at once.
  while (!quit_) {
    if (runOnce(lock)) continue;
    const auto due = nextDue();
    if (due == std::chrono::steady_clock::time_point::max())
      cv_.wait(lock, [this] { return quit_ || !tasks_.empty() || nextDue() != std::chrono::steady_clock::time_point::max(); });
    else
      cv_.wait_until(lock, due, [this] { return quit_ || !tasks_.empty(); });
  }
  tCurrentLoop = previous;
}

void EventLoop::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- cancel

namespace cancel {
namespace {
struct Entry {
  bool signalled = false;
  // Counts the calls to acknowledge; clearing the signal does not reset it.
  int acknowledged = 0;
};
std::mutex gMu;
std::unordered_map<std::int32_t, Entry>& table() {
  static std::unordered_map<std::int32_t, Entry> t;
  return t;
}
// Handles go up by 4 from here, so the first one is 0x1004.
std::int32_t gNext = 0x1000;
}  // namespace

std::int32_t create() {
  std::lock_guard lock(gMu);
  const std::int32_t h = gNext += 4;
  // Assigning resets any old entry under the same handle.
  table()[h] = {};
  return h;
}

void release(std::int32_t handle) {
  std::lock_guard lock(gMu);
  // After release the handle acts as unknown: signal returns false, isSignalled returns false and
  // acknowledgements returns 0.
  table().erase(handle);
}

bool signal(std::int32_t handle) {
  std::lock_guard lock(gMu);
  auto it = table().find(handle);
  if (it == table().end()) return false;
  it->second.signalled = true;
  return true;
}

bool isSignalled(std::int32_t handle) {
  std::lock_guard lock(gMu);
  auto it = table().find(handle);
  return it != table().end() && it->second.signalled;
}

void acknowledge(std::int32_t handle) {
  std::lock_guard lock(gMu);
  auto it = table().find(handle);
  if (it == table().end()) return;
  // Clears only the event. ThreadHost's own request flag is a separate value and stays as it was.
  it->second.signalled = false;
  ++it->second.acknowledged;
}

int acknowledgements(std::int32_t handle) {
  std::lock_guard lock(gMu);
  auto it = table().find(handle);
  return it == table().end() ? 0 : it->second.acknowledged;
}
}  // namespace cancel

namespace {

// Until AttachEvent runs, handle_ is 0, IsCancelRequested returns false and AcknowledgeCancel does
// nothing. A handle that is not in the table reads as not signalled.
class CancelWatcher : public automation::Dispatch {
 public:
  CancelWatcher() {
    using automation::Param;
    using automation::ParamType;
    using automation::Variant;
    addMember("AttachEvent", {Param{ParamType::kInt32}}, [this](std::vector<Variant>& args) -> Result<Variant> {
      handle_ = args[0].asInt32();
      return Variant();
    });
    addMember("IsCancelRequested", {}, [this](std::vector<Variant>&) -> Result<Variant> {
      return Variant(handle_ != 0 && cancel::isSignalled(handle_));
    });
    addMember("AcknowledgeCancel", {}, [this](std::vector<Variant>&) -> Result<Variant> {
      if (handle_ != 0) cancel::acknowledge(handle_);
      return Variant();
    });
  }

 private:
  std::int32_t handle_ = 0;
};

}  // namespace

void registerThreadHostClasses() {
  // Each creation returns a new watcher with no event attached.
  automation::registerClass(kCancelWatcherProgId, kCancelWatcherClsid, []() -> Result<automation::ObjectRef> {
    return automation::ObjectRef(std::make_shared<CancelWatcher>());
  });
}

// ---------------------------------------------------------------- host

struct ThreadHost::State {
  EventLoop loop;
  std::mutex mu;
  automation::ObjectRef object;  // touched on the host's thread only
  ThreadHost::Event finish, cancelled;
  std::int32_t cancelEvent = 0;
  // Stays set when the object acknowledges the event, so OnCancel follows.
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> running{true};
  std::atomic<bool> ended{false};  // the loop has stopped for good
  std::atomic<bool> dropQueued{false};

  // Runs `fn` on the host's thread and waits for it; from the host's own
  // thread it runs at once.
  template <class F>
  auto runSync(F fn) -> decltype(fn()) {
    // Posting and then waiting on the host's own thread would deadlock, because the loop cannot
    // run the task while this call blocks it.
    if (EventLoop::current() == &loop) return fn();
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!running) return makeError(Error::Code::kUnavailable, "The object's thread has ended.");
    // The promise sits in a shared_ptr because std::function needs a copyable callable, and a
    // promise cannot be copied.
    loop.post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    // A call that comes in as the host shuts down may find no loop to run it.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (ended) {
        if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
        return makeError(Error::Code::kUnavailable, "The object's thread has ended.");
      }
    return future.get();
  }
};

namespace {

using automation::Variant;

// Calls by name that run on the host's thread.
class SyncInterface : public automation::Object {
 public:
  explicit SyncInterface(std::weak_ptr<ThreadHost::State> state) : state_(std::move(state)) {}
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    auto s = state_.lock();
    // An interface that outlives its host, or is used after shutdown, fails here instead of
    // posting.
    if (!s || !s->running) return makeError(Error::Code::kUnavailable, "The object's thread has ended.");
    std::string name(member);
    return s->runSync([s, name, &args]() -> Result<Variant> {
      if (!s->object) return makeError(Error::Code::kUnavailable, "No object is hosted.");
      return s->object->invoke(name, args);
    });
  }

 private:
  std::weak_ptr<ThreadHost::State> state_;
};

// "Begin_<member>": the member started on the host's thread.
class AsyncInterface : public automation::Object {
 public:
  explicit AsyncInterface(std::weak_ptr<ThreadHost::State> state) : state_(std::move(state)) {}
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    auto s = state_.lock();
    if (!s || !s->running) return makeError(Error::Code::kUnavailable, "The object's thread has ended.");
    constexpr std::string_view kPrefix = "Begin_";
    // The prefix is matched without regard to case. A bare "Begin_" with no member name after it
    // is rejected.
    if (member.size() <= kPrefix.size() || !ascii::equalsIgnoreCase(member.substr(0, kPrefix.size()), kPrefix))
      return makeError(Error::Code::kNotFound, "Object doesn't support this property or method: " + std::string(member));
    std::string name(member.substr(kPrefix.size()));
    std::weak_ptr<ThreadHost::State> weak = s;
    // The arguments are copied because the caller returns at once. The weak pointer keeps a queued
    // call from holding the state alive.
    s->loop.post([weak, name, args]() mutable {
      auto st = weak.lock();
      // dropQueued is set by shutDown(false), so calls that have not started are skipped.
      if (!st || st->dropQueued || !st->object) return;
      (void)st->object->invoke(name, args);
      ThreadHost::Event handler;
      {
        std::lock_guard lock(st->mu);
        // The handler is copied under mu and called outside it, so it can itself call onFinish or
        // onCancel.
        handler = st->cancelRequested ? st->cancelled : st->finish;
      }
      if (handler) handler(name);
    });
    return Variant();
  }

 private:
  std::weak_ptr<ThreadHost::State> state_;
};

}  // namespace

ThreadHost::ThreadHost() : state_(std::make_shared<State>()), cancelEvent_(cancel::create()) {
  state_->cancelEvent = cancelEvent_;
  // The loop runs from construction on; createObject reaches it through runSync.
  thread_ = std::thread([state = state_] {
    state->loop.run();
    // Calls that were queued before the end are still answered.
    state->loop.runPending();
    state->ended = true;
    state->loop.runPending();
    // The object ends on the thread it lived on.
    state->object.reset();
  });
}

ThreadHost::~ThreadHost() {
  // Shuts down first, so no queued call can see a released handle.
  shutDown(true);
  cancel::release(cancelEvent_);
}

Status ThreadHost::createObject(std::string_view progId) {
  std::string id(progId);
  auto state = state_;
  return state_->runSync([state, id]() -> Status {
    auto o = automation::createObject(id);
    if (!o) return o.error();
    state->object = *o;
    return {};
  });
}

automation::ObjectRef ThreadHost::syncObject() { return std::make_shared<SyncInterface>(state_); }

automation::ObjectRef ThreadHost::asyncObject() { return std::make_shared<AsyncInterface>(state_); }

void ThreadHost::setCancelRequested(bool on) {
  // Turning the flag off leaves the event as it is; only acknowledge clears the event.
  state_->cancelRequested = on;
  if (on) cancel::signal(cancelEvent_);
}

bool ThreadHost::cancelRequested() const { return state_->cancelRequested; }

void ThreadHost::onFinish(Event handler) {
  std::lock_guard lock(state_->mu);
  state_->finish = std::move(handler);
}

void ThreadHost::onCancel(Event handler) {
  std::lock_guard lock(state_->mu);
  state_->cancelled = std::move(handler);
}

void ThreadHost::shutDown(bool wait) {
  if (!thread_.joinable()) return;
  if (!wait) state_->dropQueued = true;
  // The quit task is queued behind earlier tasks, so those run first unless dropQueued makes them
  // return early.
  state_->loop.post([state = state_] {
    state->running = false;
    state->loop.quit();
  });
  // On the host's own thread join would deadlock, so the thread is detached and ends after the
  // current task.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
  state_->running = false;
}

bool ThreadHost::running() const { return state_->running; }

}  // namespace ostrella::threadhost
