// The send queue: a handed-over buffer goes out in its place among the
// bytes queued around it, never copied when nothing waits before it, and
// comes back for reuse once sent.
#include "oe_bridge/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrella::oe {
namespace {

// Takes everything out of `q` in pieces of at most `step` bytes.
std::string drainAll(SendQueue& q, std::size_t step) {
  std::string out;
  while (!q.empty()) {
    const auto v = q.view();
    const std::size_t n = std::min(step, v.size());
    out.append(v.substr(0, n));
    q.consume(n);
  }
  return out;
}

TEST(SendQueueTest, BytesLeaveInTheOrderQueued) {
  struct Step {
    enum { kAppend, kHand } kind;
    std::string bytes;
    std::size_t offset = 0;
  };
  const std::string big(100000, 'b');
  struct {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  } cases[] = {
      {"a buffer alone, from an offset", {{Step::kHand, big, 7}}, big.substr(7)},
      {"bytes after a buffer", {{Step::kHand, big, 0}, {Step::kAppend, "+OK\r\n"}}, big + "+OK\r\n"},
      {"a buffer after bytes is copied behind them",
       {{Step::kAppend, "+OK\r\n"}, {Step::kHand, big, 3}, {Step::kAppend, "."}},
       "+OK\r\n" + big.substr(3) + "."},
      {"two buffers", {{Step::kHand, "first", 0}, {Step::kHand, "second", 0}}, "firstsecond"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      SendQueue q;
      std::size_t queued = 0;
      for (const auto& s : c.steps) {
        if (s.kind == Step::kAppend) {
          q.append(s.bytes);
          queued += s.bytes.size();
        } else {
          q.hand(std::string(s.bytes), s.offset);
          queued += s.bytes.size() - s.offset;
        }
        EXPECT_EQ(q.size(), queued);
      }
      EXPECT_EQ(drainAll(q, step), c.want);
      EXPECT_TRUE(q.empty());
    }
  }
}

TEST(SendQueueTest, ABufferSentWithoutCopyComesBackForReuse) {
  SendQueue q;
  std::string buffer(1 << 20, 'm');
  const char* const data = buffer.data();
  q.hand(std::move(buffer), 10);
  EXPECT_EQ(q.view().data(), data + 10);  // sent from where it is
  EXPECT_NE(q.takeSpent().data(), data);  // not yet sent
  q.consume(q.view().size());
  std::string spent = q.takeSpent();
  EXPECT_TRUE(spent.empty());
  EXPECT_GE(spent.capacity(), std::size_t{1} << 20);
  EXPECT_EQ(spent.data(), data);
}

}  // namespace
}  // namespace ostrella::oe
