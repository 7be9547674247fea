// The alert's movement against a literal step-by-step run of the timer
// procedure, and against the edge cases the movement must keep.
#include "spam_alert/alert_motion.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrella::alert {
namespace {

// The timer procedure as the window ran it originally: each tick sets the
// interval to 10 ms, then moves by one step and checks its phase's end.
std::vector<Frame> simulate(int screenHeight, int panelHeight) {
  std::vector<Frame> frames;
  Frame f{screenHeight + 10, true, 500, false};
  frames.push_back(f);
  while (!f.finished && frames.size() < 10000) {
    f.nextTickMs = 10;
    if (f.rising) {
      f.top -= 50;
      if (screenHeight - (panelHeight - 10) >= f.top) {
        f.nextTickMs = 1000;
        f.rising = false;
      }
    } else {
      f.top += 50;
      if (!(f.top < screenHeight + 10)) {
        f.finished = true;
        f.nextTickMs = 0;
      }
    }
    frames.push_back(f);
  }
  return frames;
}

struct Case {
  int screenHeight;
  int panelHeight;
};

constexpr Case kCases[] = {
    {11520, 1200},  // 768 px at 96 DPI, the panel's own height
    {11520, 1201},  // one twip more costs a whole step
    {11520, 1250},  // an exact multiple of the step
    {11520, 1249},
    {12000, 50},    // one step is enough
    {12000, 49},
    {12000, 1},
    {12000, 0},     // an empty panel still rises one step
    {9000, 9000},   // as high as the screen
    {0, 600},       // a screen of no height
};

TEST(AlertMotion, MatchesTheTimerProcedureTickByTick) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "H=" << c.screenHeight << " P=" << c.panelHeight);
    const std::vector<Frame> want = simulate(c.screenHeight, c.panelHeight);
    for (int tick = 0; tick < static_cast<int>(want.size()); ++tick) {
      SCOPED_TRACE(::testing::Message() << "tick " << tick);
      const Frame got = frameAt(c.screenHeight, c.panelHeight, tick);
      EXPECT_EQ(got.top, want[tick].top);
      EXPECT_EQ(got.rising, want[tick].rising);
      EXPECT_EQ(got.nextTickMs, want[tick].nextTickMs);
      EXPECT_EQ(got.finished, want[tick].finished);
    }
    EXPECT_EQ(static_cast<int>(want.size()) - 1, 2 * risingTicks(c.panelHeight));
  }
}

TEST(AlertMotion, StopsWithTheLastTenTwipsBelowTheEdgeAndLeavesTheScreen) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "H=" << c.screenHeight << " P=" << c.panelHeight);
    const int k = risingTicks(c.panelHeight);
    EXPECT_EQ(k, c.panelHeight <= 50 ? 1 : (c.panelHeight + 49) / 50);
    const Frame top = frameAt(c.screenHeight, c.panelHeight, k);
    EXPECT_EQ(top.top, c.screenHeight + 10 - 50 * k);
    EXPECT_EQ(top.nextTickMs, 1000);
    if (c.panelHeight > 50) {
      const int covered = c.screenHeight - top.top;
      EXPECT_GE(covered, c.panelHeight - 10);
      EXPECT_LE(covered, c.panelHeight + 39);
    }
    // One tick before the top the panel was still rising every 10 ms.
    if (k > 1) {
      EXPECT_EQ(frameAt(c.screenHeight, c.panelHeight, k - 1).nextTickMs, 10);
    }
    const Frame last = frameAt(c.screenHeight, c.panelHeight, 2 * k);
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(last.top, c.screenHeight + 10);
    EXPECT_FALSE(frameAt(c.screenHeight, c.panelHeight, 2 * k - 1).finished);
    // Asking past the end keeps the final frame.
    EXPECT_EQ(frameAt(c.screenHeight, c.panelHeight, 2 * k + 5).top, last.top);
  }
}

TEST(AlertMotion, TimesTheTicksAsDesigned) {
  EXPECT_EQ(frameAt(11520, 1200, 0).nextTickMs, 500);
  EXPECT_EQ(frameAt(11520, 1200, 1).nextTickMs, 10);
  EXPECT_EQ(frameAt(11520, 1200, 24).nextTickMs, 1000);  // 1200 / 50 = 24: the one pause
  EXPECT_EQ(frameAt(11520, 1200, 25).nextTickMs, 10);
  EXPECT_EQ(frameAt(11520, 1200, 47).nextTickMs, 10);
  EXPECT_EQ(frameAt(11520, 1200, 48).nextTickMs, 0);
}

TEST(AlertMotion, ConvertsTwipsThroughTheLogicalDpi) {
  struct {
    int twips;
    double dpi;
    int pixels;
  } cases[] = {
      {1440, 96, 96}, {15, 96, 1}, {10, 96, 1}, {7, 96, 0}, {1200, 96, 80},
      {1200, 120, 100}, {1200, 144, 120}, {1440, 192, 192}, {0, 96, 0}, {-50, 96, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.twips << " twips at " << c.dpi);
    EXPECT_EQ(twipsToPixels(c.twips, c.dpi), c.pixels);
  }
  EXPECT_EQ(pixelsToTwips(768, 96), 11520);
  EXPECT_EQ(pixelsToTwips(800, 120), 9600);
}

}  // namespace
}  // namespace ostrella::alert
