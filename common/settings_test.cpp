// The settings store: typed reads, failures returned with one line naming
// the store, log lines and the debug trace, and counters that lose no
// increment across processes.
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

// isolated_ is built from dir_'s path; the declaration order makes sure dir_ exists first. Each
// test gets its own store in a fresh temporary folder.
class SettingsTest : public ::testing::Test {
 protected:
  // A fixed program name makes the log lines and the debug trace start with "OstrellaControl".
  void SetUp() override { internal::setProgramForTests("OstrellaControl"); }
  // Drops any log sink a test installed, so later tests write to the log file again.
  void TearDown() override { setLogSink(nullptr); }
  Registry& hive() { return settingsStore(); }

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
    // The value is written as "V" and read back below as "v": value names match regardless of
    // case.
    ASSERT_TRUE(hive().setValue(kSettingsKey, "V", c.stored));
    EXPECT_EQ(*settings::getString(kRoot, kSettingsKey, "v"), c.wantString);
    EXPECT_EQ(*settings::getDword(kRoot, kSettingsKey, "V"), c.wantDword);
  }
  // A missing value and a missing key both read as "" or 0, not as errors.
  EXPECT_EQ(*settings::getString(kRoot, kSettingsKey, "Missing"), "");
  EXPECT_EQ(*settings::getString(kRoot, "Software\\Missing", "V"), "");
  EXPECT_EQ(*settings::getDword(kRoot, kSettingsKey, "Missing"), 0u);
}

TEST_F(SettingsTest, WritesStoreTheDesignedTypesAndBytes) {
  ASSERT_TRUE(settings::saveString(kRoot, kSettingsKey, "S", "text"));
  ASSERT_TRUE(settings::savedword(kRoot, kSettingsKey, "D", 0x01020304));
  ASSERT_TRUE(settings::saveBinary(kRoot, kSettingsKey, "B", std::string("\0\1", 2)));
  // saveString stores exactly the four bytes of the text.
  EXPECT_EQ(hive().getValue(kSettingsKey, "S")->value(), (Value{ValueType::kSz, "text"}));  // no terminating zero
  EXPECT_EQ(hive().getValue(kSettingsKey, "D")->value(), Value::dword(0x01020304));
  EXPECT_EQ(hive().getValue(kSettingsKey, "B")->value(), (Value{ValueType::kBinary, std::string("\0\1", 2)}));
  // Value names are not case-sensitive: "Whitelist" reaches "WhiteList".
  ASSERT_TRUE(settings::saveString(settings::WhiteList, "a@b"));
  EXPECT_EQ(*settings::getString(kRoot, kSettingsKey, "Whitelist"), "a@b");
  ASSERT_TRUE(settings::saveString(kRoot, kVersionKey, "Custom", "BRWL"));
  EXPECT_EQ(*settings::getCustomVersionName(), "BRWL");
}

TEST_F(SettingsTest, AbsentOrEmptyValuesReadAsTheTableSays) {
  // With nothing stored, the read gives MemberID's whenAbsent. A stored empty string gives the
  // same, while a non-empty value wins.
  EXPECT_EQ(*settings::getSettingOrDefault(settings::MemberID), "0256");
  EXPECT_EQ(*settings::getSettingOrDefault(settings::AlertNewSpamFound), "True");
  ASSERT_TRUE(settings::saveString(settings::MemberID, ""));
  EXPECT_EQ(*settings::getSettingOrDefault(settings::MemberID), "0256");
  ASSERT_TRUE(settings::saveString(settings::MemberID, "4711"));
  EXPECT_EQ(*settings::getSettingOrDefault(settings::MemberID), "4711");
}

TEST_F(SettingsTest, LogLineHasTheExactShape) {
  const std::string line = formatLogLine("OstrellaControl.main.saveString", "Permission denied");
  // The expected shape is date, time, '|', tag, " | ", description and a line feed.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|OstrellaControl\.main\.saveString \| Permission denied\n)")))
      << line;
  // An empty description still ends in " | " and the line feed.
  const std::string empty = formatLogLine("T", "");
  // The last six characters are '|', 'T', ' ', '|', ' ' and '\n'.
  EXPECT_EQ(empty.substr(empty.size() - 6), "|T | \n");

  writeLog("A.b.c", "first");
  writeLog("A.b.c", "second");
  // Both lines must appear, in order, in the program's log file.
  const std::string file = isolated_.log("OstrellaControl");
  EXPECT_TRUE(std::regex_match(file, std::regex(R"([^\n]*\|A\.b\.c \| first\n[^\n]*\|A\.b\.c \| second\n)"))) << file;
}

// Runs `fn` with standard error captured.
std::string captureStderr(const std::function<void()>& fn) {
  testing::TempDir dir;
  const auto path = dir / "err";
  // stderr is flushed before fd 2 is redirected, so earlier buffered output does not land in the
  // capture file.
  fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), 2);
  fn();
  // This flush pushes fn's buffered output into the file before fd 2 is restored; without it, the
  // capture could come back empty.
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the exact text "True" turns the trace on: lowercase "true" does not. A trace line reads
// "Program[pid]: message" plus a line feed.
TEST_F(SettingsTest, DebugTraceOnlyWhenDebugIsExactlyTrue) {
  struct {
    std::optional<std::string> debug;
    bool traced;
  } cases[] = {{std::nullopt, false}, {"true", false}, {"False", false}, {"True", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug.value_or("<absent>"));
    if (c.debug)
      ASSERT_TRUE(settings::saveString(settings::Debug, *c.debug));
    else
      (void)hive().deleteValue(kSettingsKey, "Debug");
    const std::string err = captureStderr([] { debugTrace("checking"); });
    EXPECT_EQ(err, c.traced ? "OstrellaControl[" + std::to_string(::getpid()) + "]: checking\n" : "");
  }
}

TEST(SettingsFailure, BrokenHiveGivesErrorsAndOneLineNamingIt) {
  testing::TempDir dir;
  testing::IsolatedSettings isolated(dir.path());
  internal::setProgramForTests("OstrellaControl");
  // Filling hive.db with these bytes leaves a file that is no usable hive, so every call below
  // fails.
  std::ofstream(dir / "hive.db") << std::string(4096, 'x');
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_FALSE(settings::getString(settings::WhiteList).ok());
  EXPECT_FALSE(settings::getDword(settings::SpamFound).ok());
  EXPECT_FALSE(settings::saveString(settings::WhiteList, "x").ok());
  EXPECT_FALSE(settings::savedword(kRoot, kSettingsKey, "SpamFound", 1).ok());
  EXPECT_FALSE(settings::saveBinary(kRoot, kSettingsKey, "B", "x").ok());
  EXPECT_FALSE(settings::incrementCounter(settings::SpamFound).ok());
  // The store's trouble once; each component's own trap writes its lines.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("|OstrellaControl.main.registry | hive " + (dir / "hive.db").string()), std::string::npos)
      << lines[0];
  setLogSink(nullptr);
}

TEST(SettingsFailure, WithoutAStoreEveryCallFails) {
  // Without a store, calls reach the always-failing in-memory registry. The previous store is put
  // back at the end so later tests keep their own.
  auto previous = useSettingsStore(nullptr);
  auto r = settings::getString(settings::WhiteList);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Error::Code::kUnavailable);
  EXPECT_FALSE(settings::saveString(settings::WhiteList, "x").ok());
  useSettingsStore(std::move(previous));
}

TEST(ProgramName, IsSetOnceAndKept) {
  internal::setProgramForTests("First");
  // Once a name is set, setProgram leaves it unchanged.
  setProgram("Second");  // a library in the program cannot rename it
  EXPECT_EQ(programName(), "First");
}

// Four processes add to one counter and one list at the same time; the
// single-transaction updates lose nothing.
TEST(SettingsConcurrency, FourProcessesLoseNoUpdate) {
  testing::TempDir dir;
  testing::IsolatedSettings isolated(dir.path());
  internal::setProgramForTests("OstrellaControl");
  // The hive exists before the children start.
  ASSERT_TRUE(settings::savedword(kRoot, kSettingsKey, "MessagesProcessed", 0));

  constexpr int kProcesses = 4, kIncrements = 2000, kEntries = 500;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      isolated.reopenInChild();  // a database connection never crosses fork()
      int failures = 0;
      // Each child counts its failed calls and exits with 1 if any call failed. It uses _exit, so
      // the parent's test framework does not run again in the child.
      for (int i = 0; i < kIncrements; ++i) failures += !settings::incrementCounter(settings::MessagesProcessed).ok();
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
  // Four processes with 2000 increments each must give exactly 8000.
  EXPECT_EQ(*settings::getDword(settings::MessagesProcessed), static_cast<std::uint32_t>(kProcesses * kIncrements));
  // Four processes with 500 entries each must give exactly 2000 '^'-separated entries.
  EXPECT_EQ(ascii::split(*settings::getString(settings::BlackList), '^').size(),
            static_cast<std::size_t>(kProcesses * kEntries));
}

}  // namespace
}  // namespace ostrella
