// A process-wide timer for calls that may never return: a thread arms it
// before such a call and disarms it after; when the deadline passes first,
// the expiry action runs (on the watchdog's own thread) and disarm()
// reports it, so that the late caller knows someone else took over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace ostrella::oe {

class CallWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;

  // The one watchdog of the process (its thread starts on first use and is
  // stopped and joined when the process ends; the object itself stays, so
  // that a call returning even then can still disarm).
  static CallWatchdog& instance();

  // Starts a watchdog with a thread of its own.
  CallWatchdog();
  // Stops and joins the thread.
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // Runs `onExpiry` at `deadline` unless disarmed before. The action must
  // be quick (start a thread, set a flag): all expiries share one thread.
  Ticket arm(Clock::time_point deadline, std::function<void()> onExpiry);
  // Returns true when disarmed in time, false when the action has run or
  // is running.
  bool disarm(Ticket ticket);
  // Stops and joins the thread; armed actions never run after it (their
  // calls then count as disarmed in time). Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrella::oe
