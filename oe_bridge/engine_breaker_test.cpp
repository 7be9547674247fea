// The engine breaker: an overrun opens it, one probe at a time while open,
// an answer closes it; one log line each way.
#include "oe_bridge/engine_breaker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace ostrella::oe {
namespace {

using std::chrono::milliseconds;

class EngineBreakerTest : public ::testing::Test {
 protected:
  EngineBreakerTest() {
    setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~EngineBreakerTest() override { setLogSink(nullptr); }
  std::vector<std::string> lines;
  EngineBreaker breaker;
};

TEST_F(EngineBreakerTest, AnOverrunOpensAndTheStuckCallIsTheProbe) {
  const auto a = breaker.admit(), b = breaker.admit();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  breaker.overran(a, milliseconds(2000));
  breaker.overran(b, milliseconds(2000));  // already open: no second line
  EXPECT_TRUE(breaker.isOpen());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("did not answer within 2000 ms"), std::string::npos) << lines[0];
  EXPECT_EQ(breaker.admit(), 0u) << "the stuck call is still out";
  // The probe comes back without an answer (a lost connection): the next
  // message probes.
  breaker.returned(a, false);
  EXPECT_TRUE(breaker.isOpen());
  const auto probe = breaker.admit();
  EXPECT_NE(probe, 0u);
  EXPECT_EQ(breaker.admit(), 0u) << "one probe at a time";
  breaker.returned(probe, true);
  EXPECT_FALSE(breaker.isOpen());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("answers again"), std::string::npos) << lines[1];
  EXPECT_NE(breaker.admit(), 0u);
  breaker.returned(b, true);  // a late answer while closed changes nothing
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(EngineBreakerTest, ACallThatReturnedAsItsTimeRanOutDoesNotOpen) {
  const auto a = breaker.admit();
  breaker.returned(a, true);
  breaker.overran(a, milliseconds(10));
  EXPECT_FALSE(breaker.isOpen());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace ostrella::oe
