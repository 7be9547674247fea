// The system's clocks behind the Clock seam.
#include "platform/clock.h"

namespace ostrella {

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallTime() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace ostrella
