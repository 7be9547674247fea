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
  std::condition_variable cv;
  // Ordered by deadline, then by ticket.
  std::map<std::pair<Clock::time_point, Ticket>, std::function<void()>> armed;
  std::map<Ticket, Clock::time_point> deadlines;
  Ticket next = 1;

  // When the thread will next look, so that arm() wakes it only for an
  // earlier deadline: with calls coming steadily, nearly never (a wake-up
  // per call would cost a context switch per judged message).
  Clock::time_point wakeAt = Clock::time_point::max();

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (armed.empty()) {
        wakeAt = Clock::time_point::max();
        cv.wait(lock);
        continue;
      }
      const auto first = armed.begin();
      if (Clock::now() < first->first.first) {
        wakeAt = first->first.first;
        cv.wait_until(lock, wakeAt);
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
      lock.lock();
    }
  }
};

CallWatchdog& CallWatchdog::instance() {
  // Never destroyed: its thread may still wait when the process ends.
  static CallWatchdog* watchdog = new CallWatchdog;
  return *watchdog;
}

CallWatchdog::CallWatchdog() : impl_(new Impl) {
  std::thread([impl = impl_] { impl->run(); }).detach();
}

CallWatchdog::Ticket CallWatchdog::arm(Clock::time_point deadline, std::function<void()> onExpiry) {
  std::lock_guard lock(impl_->mu);
  const Ticket ticket = impl_->next++;
  impl_->armed.emplace(std::pair{deadline, ticket}, std::move(onExpiry));
  impl_->deadlines.emplace(ticket, deadline);
  if (deadline < impl_->wakeAt) {
    impl_->wakeAt = deadline;
    impl_->cv.notify_one();
  }
  return ticket;
}

bool CallWatchdog::disarm(Ticket ticket) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->deadlines.find(ticket);
  if (it == impl_->deadlines.end()) return false;
  impl_->armed.erase({it->second, ticket});
  impl_->deadlines.erase(it);
  return true;
}

}  // namespace ostrella::oe
