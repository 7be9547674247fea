// Waiting on a descriptor against a deadline: the milliseconds poll() gets
// for a steady-clock deadline, and "until ready, the deadline, or a cancel
// descriptor" in one call, with interrupted waits resumed.
#pragma once

#include <chrono>

namespace ostrella {

using PollClock = std::chrono::steady_clock;

// The time left until `deadline` as a poll() time-out: 0 once it has passed,
// never more than about twelve days (poll's int).
int pollTimeout(PollClock::time_point deadline);

enum class Readiness {
  kReady,      // `fd` has one of the events asked for (or an error or hang-up)
  kTimedOut,   // the deadline passed first
  kCancelled,  // the cancel descriptor became readable first
  kFailed,     // poll() itself failed (errno tells why)
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `deadline`
// passes, or `cancelFd` (when not negative) becomes readable; a signal does
// not end the wait early.
Readiness waitReady(int fd, short events, PollClock::time_point deadline, int cancelFd = -1);

}  // namespace ostrella
