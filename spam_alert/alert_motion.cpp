// The spam alert's movement in closed form.
//
// Rising, Top after n ticks is H + 10 - 50n; the panel is up once
// H - (P - 10) >= Top, that is once 50n >= P. Falling retraces the same k
// steps and stops when Top is back at H + 10.
#include "spam_alert/alert_motion.h"

#include <algorithm>
#include <cmath>

namespace ostrella::alert {

int risingTicks(int panelHeight) {
  if (panelHeight <= kStep) return 1;
  return (panelHeight + kStep - 1) / kStep;
}

Frame frameAt(int screenHeight, int panelHeight, int tick) {
  const int start = screenHeight + kStartBelow;
  const int k = risingTicks(panelHeight);
  Frame f;
  if (tick <= 0) {
    f.top = start;
    f.nextTickMs = kFirstTickMs;
  } else if (tick < k) {
    f.top = start - kStep * tick;
    f.nextTickMs = kTickMs;
  } else if (tick == k) {
    f.top = start - kStep * k;
    f.rising = false;
    f.nextTickMs = kPauseMs;
  } else {
    const int down = std::min(tick - k, k);
    f.top = start - kStep * (k - down);
    f.rising = false;
    f.finished = down == k;
    f.nextTickMs = f.finished ? 0 : kTickMs;
  }
  return f;
}

int twipsToPixels(int twips, double dotsPerInch) {
  return static_cast<int>(std::lround(twips * dotsPerInch / 1440.0));
}

int pixelsToTwips(int pixels, double dotsPerInch) {
  return static_cast<int>(std::lround(pixels * 1440.0 / dotsPerInch));
}

}  // namespace ostrella::alert
