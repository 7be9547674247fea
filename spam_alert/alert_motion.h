// The spam alert's movement: where the panel stands after each timer tick
// and when the next tick comes, as a pure function, so the window only
// applies it. All lengths are twips (1/1440 inch), measured from the top of
// the primary screen.
#pragma once

namespace ostrella::alert {

inline constexpr int kStartBelow = 10;  // twips below the bottom edge at load
inline constexpr int kStep = 50;        // twips per tick, up and down
inline constexpr int kLeftBelow = 10;   // twips still below the edge at the top
inline constexpr int kFirstTickMs = 500;
inline constexpr int kTickMs = 10;
inline constexpr int kPauseMs = 1000;

struct Frame {
  int top = 0;         // the panel's Top
  bool rising = true;  // the phase flag after this tick
  int nextTickMs = 0;  // delay before the next tick; 0 once finished
  bool finished = false;  // the panel has gone: stop the timer, end the program
};

// Ticks the rising phase takes for a panel `panelHeight` high: P / 50
// rounded up, at least one. The falling phase takes as many.
int risingTicks(int panelHeight);

// The panel after `tick` ticks on a screen `screenHeight` high (tick 0 is
// the place at load, before the first tick). Ticks past the last one give
// the last frame.
Frame frameAt(int screenHeight, int panelHeight, int tick);

// Twips <-> pixels at `dotsPerInch` (the screen's logical DPI), rounded to
// the nearest whole unit.
int twipsToPixels(int twips, double dotsPerInch);
int pixelsToTwips(int pixels, double dotsPerInch);

}  // namespace ostrella::alert
