// The process-wide call watchdog.
#include "oe_bridge/call_watchdog.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrella::oe {

struct CallWatchdog::Impl {
  std::mutex mu;
  // A plain condition variable and a flag under the same lock, rather than
  // waits on the stop token: with those, a wake-up from arm() was seen lost
  // under load (the call ran past its time-out unwatched).
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  // Ordered by deadline, then by ticket.
  std::map<std::pair<Clock::time_point, Ticket>, std::function<void()>> armed;
  std::map<Ticket, Clock::time_point> deadlines;
  Ticket next = 1;

  // When the thread will next look, so that arm() wakes it only for an
  // earlier deadline: with calls coming steadily, nearly never (a wake-up
  // per call would cost a context switch per judged message).
  Clock::time_point wakeAt = Clock::time_point::max();

  // Last: stopped and joined before the rest goes.
  std::jthread thread;

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (armed.empty()) {
        wakeAt = Clock::time_point::max();
        cv.wait(lock, [&] { return stopping || !armed.empty(); });
        continue;
      }
      const auto first = armed.begin();
      if (Clock::now() < first->first.first) {
        const auto until = first->first.first;
        wakeAt = until;
        // Woken early by an earlier deadline, or by stop.
        cv.wait_until(lock, until, [&] { return stopping || armed.empty() || armed.begin()->first.first < until; });
        continue;
      }
      auto action = std::move(first->second);
      deadlines.erase(first->first.second);
      armed.erase(first);
      lock.unlock();
      try {
        action();
      } catch (...) {
        // An expiry action that fails has nobody to tell.
      }
      // Whatever the action holds goes here, not under the lock.
      action = nullptr;
      lock.lock();
    }
  }
};

CallWatchdog& CallWatchdog::instance() {
  // Never destroyed: a call stuck past the process's end may still disarm.
  static CallWatchdog* watchdog = new CallWatchdog;
  // Its thread, however, is joined when the process ends.
  static const struct Joiner {
    ~Joiner() { watchdog->stop(); }
  } joiner;
  return *watchdog;
}

CallWatchdog::CallWatchdog() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::jthread([impl = impl_.get()] { impl->run(); });
}

CallWatchdog::~CallWatchdog() { stop(); }

void CallWatchdog::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  // Actions that never ran are dropped outside the lock: they may hold
  // what their calls use.
  std::map<std::pair<Clock::time_point, Ticket>, std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mu);
    dropped.swap(impl_->armed);
  }
}

CallWatchdog::Ticket CallWatchdog::arm(Clock::time_point deadline, std::function<void()> onExpiry) {
  std::lock_guard lock(impl_->mu);
  const Ticket ticket = impl_->next++;
  impl_->armed.emplace(std::pair{deadline, ticket}, std::move(onExpiry));
  impl_->deadlines.emplace(ticket, deadline);
  // Only the thread sets wakeAt, as it goes to sleep: set here, it would
  // claim a wake-up that a sleeper which found its call already disarmed
  // never takes, and later calls would go unwatched.
  if (deadline < impl_->wakeAt) impl_->cv.notify_one();
  return ticket;
}

bool CallWatchdog::disarm(Ticket ticket) {
  std::function<void()> action;  // released outside the lock
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->deadlines.find(ticket);
  if (it == impl_->deadlines.end()) return false;
  if (const auto a = impl_->armed.find({it->second, ticket}); a != impl_->armed.end()) {
    action = std::move(a->second);
    impl_->armed.erase(a);
  }
  impl_->deadlines.erase(it);
  return true;
}

}  // namespace ostrella::oe
