// waitReady: readiness, the deadline and the cancel descriptor, each ends
// the wait with its own answer.
#include "platform/poll_deadline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/unique_fd.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;

TEST(PollDeadlineTest, EachWayOfEndingTheWaitIsReported) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(cancel);
  const auto later = PollClock::now() + 30s;

  // Nothing to read yet: the deadline ends the wait (already passed here).
  EXPECT_EQ(waitReady(a.get(), POLLIN, PollClock::now() - 1s, cancel.get()), Readiness::kTimedOut);
  EXPECT_EQ(waitReady(a.get(), POLLIN, PollClock::now() + 20ms), Readiness::kTimedOut);
  // Writable at once, readable once the peer wrote.
  EXPECT_EQ(waitReady(a.get(), POLLOUT, later, cancel.get()), Readiness::kReady);
  ASSERT_EQ(::send(b.get(), "x", 1, 0), 1);
  EXPECT_EQ(waitReady(a.get(), POLLIN, later, cancel.get()), Readiness::kReady);
  // A readable cancel descriptor wins, also over a ready one.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(cancel.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(waitReady(a.get(), POLLIN, later, cancel.get()), Readiness::kCancelled);
  EXPECT_EQ(waitReady(a.get(), POLLIN, later), Readiness::kReady);
}

TEST(PollDeadlineTest, TimeoutIsZeroOncePastAndCapped) {
  EXPECT_EQ(pollTimeout(PollClock::now() - 1s), 0);
  EXPECT_GT(pollTimeout(PollClock::now() + 10s), 9000);
  EXPECT_LE(pollTimeout(PollClock::now() + 10s), 10000);
  EXPECT_EQ(pollTimeout(PollClock::time_point::max()), 1 << 30);
}

}  // namespace
}  // namespace ostrella
