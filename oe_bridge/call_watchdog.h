// A process-wide timer for calls that may never return: a thread arms it
// before such a call and disarms it after; when the deadline passes first,
// the expiry action runs (on the watchdog's own thread) and disarm()
// reports it, so that the late caller knows someone else took over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ostrella::oe {

class CallWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;

  // The one watchdog of the process (its thread starts on first use).
  static CallWatchdog& instance();

  // Runs `onExpiry` at `deadline` unless disarmed before. The action must
  // be quick (start a thread, set a flag): all expiries share one thread.
  Ticket arm(Clock::time_point deadline, std::function<void()> onExpiry);
  // Returns true when disarmed in time, false when the action has run or
  // is running.
  bool disarm(Ticket ticket);

 private:
  CallWatchdog();
  struct Impl;
  Impl* impl_;
};

}  // namespace ostrella::oe
