// The clock seam: a manual clock moves only when told, the system clock
// moves by itself.
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace ostrella {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, MovesOnlyWhenTold) {
  const Clock::WallTime start = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29};
  ManualClock clock(start);
  const auto steady = clock.now();
  EXPECT_EQ(clock.now(), steady);
  EXPECT_EQ(clock.wallTime(), start);

  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - steady, 1500ms);
  EXPECT_EQ(clock.wallTime() - start, 1500ms);

  // A calendar change leaves measured intervals alone.
  clock.setWallTime(start - 24h);
  EXPECT_EQ(clock.wallTime(), start - 24h);
  EXPECT_EQ(clock.now() - steady, 1500ms);
}

TEST(SystemClockTest, NeverGoesBack) {
  const Clock& clock = systemClock();
  const auto first = clock.now();
  EXPECT_GE(clock.now(), first);
  EXPECT_GT(clock.wallTime().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace ostrella
