// The log line's date and time come from the log's clock, so a test can
// assert a whole line.
#include "common/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <vector>

#include "tests/support/test_env.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;

// Sets the local time zone until destroyed.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

Clock::WallTime utc(int year, unsigned month, unsigned day, int h, int m, int s) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{h} +
         minutes{m} + seconds{s};
}

TEST(LogLineTest, LocalDateAndTimeOfTheLogsClock) {
  auto clock = std::make_shared<ManualClock>(utc(2024, 2, 29, 23, 59, 59));
  setLogClock(clock);
  struct {
    std::string zone;
    std::chrono::seconds advance;
    std::string want;
  } cases[] = {
      {"UTC0", 0s, "2024-02-29 23:59:59|OstrellaControl.main.saveString | Permission denied\n"},
      {"UTC0", 1s, "2024-03-01 00:00:00|OstrellaControl.main.saveString | Permission denied\n"},
      // Local time: two hours east of UTC.
      {"XYZ-2", 0s, "2024-03-01 02:00:00|OstrellaControl.main.saveString | Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedZone zone(c.zone);
    clock->advance(c.advance);
    EXPECT_EQ(formatLogLine("OstrellaControl.main.saveString", "Permission denied"), c.want);
  }

  // A written line is that line, byte for byte.
  ScopedZone zone("UTC0");
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  writeLog("A.b.c", "");
  setLogSink(nullptr);
  setLogClock(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"2024-03-01 00:00:00|A.b.c | \n"});
}

}  // namespace
}  // namespace ostrella
