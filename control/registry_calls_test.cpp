// The control panel's error trap on registry calls: a failed write or
// DWORD read writes one line with the call's tag and goes on; a failed
// string read gives "" silently.
#include "control/registry_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/test_env.h"

namespace ostrella::control {
namespace {

constexpr auto kRoot = RootKey::kCurrentUser;

TEST(ControlRegistryCalls, FailuresWriteTheTaggedLinesAndGiveNeutralValues) {
  internal::setProgramForTests("OstrellaControl");
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    testing::BrokenSettings broken;
    EXPECT_EQ(getString(settings::WhiteList), "");
    EXPECT_EQ(getDword(settings::SpamFound), 0u);
    saveString(settings::WhiteList, "x");
    savedword(kRoot, kSettingsKey, "SpamFound", 1);
    saveBinary(kRoot, kSettingsKey, "B", "x");
  }
  setLogSink(nullptr);
  const char* want[] = {"|OstrellaControl.main.registry | ", "|OstrellaControl.main.getDword | ",
                        "|OstrellaControl.main.saveString | ", "|OstrellaControl.main.savedword | ",
                        "|OstrellaControl.main.saveBinary | "};
  ASSERT_EQ(lines.size(), std::size(want));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

}  // namespace
}  // namespace ostrella::control
