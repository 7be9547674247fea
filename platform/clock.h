// Time as a seam: code that must behave predictably under test asks a Clock
// for the time instead of the system, and a test hands it a ManualClock it
// sets and advances.
#pragma once

#include <chrono>
#include <mutex>

namespace ostrella {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Returns the monotonic time, for measuring intervals.
  virtual SteadyTime now() const = 0;
  // Returns the calendar time, for what is shown or stored (log lines).
  virtual WallTime wallTime() const = 0;
};

// Returns the system's clocks; lives for the whole process.
const Clock& systemClock();

// A clock that stands still until told otherwise; safe to read and set from
// several threads.
class ManualClock : public Clock {
 public:
  // Starts at `wall` calendar time; the monotonic time starts at its epoch.
  explicit ManualClock(WallTime wall = WallTime{}) : wall_(wall) {}

  SteadyTime now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  WallTime wallTime() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  // Moves both times forward by `step`.
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mu_);
    steady_ += step;
    wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  }
  // Sets the calendar time alone (as when the user changes the date); the
  // monotonic time does not move.
  void setWallTime(WallTime wall) {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }

 private:
  mutable std::mutex mu_;
  SteadyTime steady_{};
  WallTime wall_;
};

}  // namespace ostrella
