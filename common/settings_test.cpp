// The settings store: typed reads, failure policies, log lines and the
// debug trace, and counters that lose no increment across processes.
#include "common/settings.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/lists.h"
#include "common/log.h"
#include "platform/ascii.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

constexpr auto kRoot = RootKey::kCurrentUser;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { setProgram("OstrellaControl", FailurePolicy::kLog); }
  void TearDown() override { setLogSink(nullptr); }
  Hive& hive() { return *Hive::user(); }

  testing::TempDir dir_;
  testing::IsolatedSettings isolated_{dir_.path()};
};

TEST_F(SettingsTest, ReadsFollowTheStoredType) {
  struct {
    const char* name;
    Value stored;
    std::string wantString;
    std::uint32_t wantDword;
  } cases[] = {
      {"sz", {ValueType::kSz, "abc"}, "abc", 0},
      {"sz with terminating zero", {ValueType::kSz, std::string("abc\0", 4)}, "abc", 0},
      {"sz with zero inside", {ValueType::kSz, std::string("ab\0cd", 5)}, "ab", 0},
      {"expand sz, not expanded", {ValueType::kExpandSz, "%HOME%"}, "%HOME%", 0},
      {"dword where text expected", Value::dword(7), "", 7},
      {"binary", {ValueType::kBinary, "xy"}, "", 0},
      {"digits as text where dword expected", {ValueType::kSz, "12"}, "12", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hive().setValue(kSettingsKey, "V", c.stored));
    EXPECT_EQ(getString(kRoot, kSettingsKey, "v"), c.wantString);
    EXPECT_EQ(getDword(kRoot, kSettingsKey, "V"), c.wantDword);
  }
  EXPECT_EQ(getString(kRoot, kSettingsKey, "Missing"), "");
  EXPECT_EQ(getString(kRoot, "Software\\Missing", "V"), "");
  EXPECT_EQ(getDword(kRoot, kSettingsKey, "Missing"), 0u);
}

TEST_F(SettingsTest, WritesStoreTheDesignedTypesAndBytes) {
  saveString(kRoot, kSettingsKey, "S", "text");
  savedword(kRoot, kSettingsKey, "D", 0x01020304);
  saveBinary(kRoot, kSettingsKey, "B", std::string("\0\1", 2));
  EXPECT_EQ(hive().getValue(kSettingsKey, "S")->value(), (Value{ValueType::kSz, "text"}));  // no terminating zero
  EXPECT_EQ(hive().getValue(kSettingsKey, "D")->value(), Value::dword(0x01020304));
  EXPECT_EQ(hive().getValue(kSettingsKey, "B")->value(), (Value{ValueType::kBinary, std::string("\0\1", 2)}));
  // Value names are not case-sensitive: "Whitelist" reaches "WhiteList".
  saveString(settings::WhiteList, "a@b");
  EXPECT_EQ(getString(kRoot, kSettingsKey, "Whitelist"), "a@b");
  saveString(kRoot, kVersionKey, "Custom", "BRWL");
  EXPECT_EQ(getCustomVersionName(), "BRWL");
}

TEST_F(SettingsTest, LogLineHasTheExactShape) {
  const std::string line = formatLogLine("OstrellaControl.main.saveString", "Permission denied");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|OstrellaControl\.main\.saveString \| Permission denied\n)")))
      << line;
  // An empty description still ends in " | " and the line feed.
  const std::string empty = formatLogLine("T", "");
  EXPECT_EQ(empty.substr(empty.size() - 6), "|T | \n");

  writeLog("A.b.c", "first");
  writeLog("A.b.c", "second");
  const std::string file = isolated_.log("OstrellaControl");
  EXPECT_TRUE(std::regex_match(file, std::regex(R"([^\n]*\|A\.b\.c \| first\n[^\n]*\|A\.b\.c \| second\n)"))) << file;
}

// Runs `fn` with standard error captured.
std::string captureStderr(const std::function<void()>& fn) {
  testing::TempDir dir;
  const auto path = dir / "err";
  fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), 2);
  fn();
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SettingsTest, DebugTraceOnlyWhenDebugIsExactlyTrue) {
  struct {
    std::optional<std::string> debug;
    bool traced;
  } cases[] = {{std::nullopt, false}, {"true", false}, {"False", false}, {"True", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug.value_or("<absent>"));
    if (c.debug)
      saveString(settings::Debug, *c.debug);
    else
      (void)hive().deleteValue(kSettingsKey, "Debug");
    const std::string err = captureStderr([] { debugTrace("checking"); });
    EXPECT_EQ(err, c.traced ? "OstrellaControl[" + std::to_string(::getpid()) + "]: checking\n" : "");
  }
}

TEST(SettingsPolicy, BrokenHiveGivesNeutralValuesAndOneLineNamingIt) {
  testing::TempDir dir;
  testing::IsolatedSettings isolated(dir.path());
  std::ofstream(dir / "hive.db") << std::string(4096, 'x');
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });

  setProgram("OstrellaControl", FailurePolicy::kLog);
  EXPECT_EQ(getString(settings::WhiteList), "");
  EXPECT_EQ(getDword(settings::SpamFound), 0u);
  saveString(settings::WhiteList, "x");
  savedword(kRoot, kSettingsKey, "SpamFound", 1);
  saveBinary(kRoot, kSettingsKey, "B", "x");
  // The hive's trouble once, then the control panel's own error lines (its
  // getString has no error handler of its own).
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("|OstrellaControl.main.registry | hive " + (dir / "hive.db").string()), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("|OstrellaControl.main.getDword | "), std::string::npos);
  EXPECT_NE(lines[2].find("|OstrellaControl.main.saveString | "), std::string::npos);
  EXPECT_NE(lines[3].find("|OstrellaControl.main.savedword | "), std::string::npos);
  EXPECT_NE(lines[4].find("|OstrellaControl.main.saveBinary | "), std::string::npos);

  lines.clear();
  setProgram("OstrellaExpressUtil", FailurePolicy::kIgnore);
  saveString(settings::WhiteList, "x");
  EXPECT_TRUE(lines.empty());

  setProgram("OstrellaUtilOutlook", FailurePolicy::kPropagate);
  EXPECT_THROW(saveString(settings::WhiteList, "x"), SettingsError);
  EXPECT_THROW(getString(settings::WhiteList), SettingsError);
  setLogSink(nullptr);
}

// Four processes add to one counter and one list at the same time; the
// single-transaction updates lose nothing.
TEST(SettingsConcurrency, FourProcessesLoseNoUpdate) {
  testing::TempDir dir;
  testing::IsolatedSettings isolated(dir.path());
  setProgram("OstrellaControl", FailurePolicy::kLog);
  savedword(kRoot, kSettingsKey, "MessagesProcessed", 0);  // the hive exists before the children start

  constexpr int kProcesses = 4, kIncrements = 2000, kEntries = 500;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Hive::resetUser();  // a database connection never crosses fork()
      int failures = 0;
      for (int i = 0; i < kIncrements; ++i) failures += incrementCounter(settings::MessagesProcessed) == 0;
      for (int i = 0; i < kEntries; ++i)
        failures += !addListEntry(settings::BlackList, "p" + std::to_string(p) + "-" + std::to_string(i) + "@x").ok();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Hive::resetUser();
  EXPECT_EQ(getDword(settings::MessagesProcessed), static_cast<std::uint32_t>(kProcesses * kIncrements));
  EXPECT_EQ(ascii::split(getString(settings::BlackList), '^').size(), static_cast<std::size_t>(kProcesses * kEntries));
}

}  // namespace
}  // namespace ostrella
