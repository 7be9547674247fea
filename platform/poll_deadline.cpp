// Waiting on a descriptor against a deadline.
#include "platform/poll_deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace ostrella {

int pollTimeout(PollClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PollClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Readiness waitReady(int fd, short events, PollClock::time_point deadline, int cancelFd) {
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  const nfds_t count = cancelFd >= 0 ? 2 : 1;
  for (;;) {
    const int rc = ::poll(fds, count, pollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Readiness::kFailed;
    }
    // Cancelling wins over readiness: a stopping owner wants no more work.
    if (count == 2 && fds[1].revents) return Readiness::kCancelled;
    if (rc > 0) return Readiness::kReady;
    return Readiness::kTimedOut;
  }
}

}  // namespace ostrella
