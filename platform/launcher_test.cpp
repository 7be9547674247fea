// The launcher seam: one typed suite runs against the system launcher and
// the recording fake, so the fake cannot drift from what really happens:
// arguments arrive byte for byte as an argv, never through a shell, and a
// start that cannot happen fails and leaves nothing behind.
#include "platform/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/launcher_fake.h"
#include "platform/shell.h"
#include "tests/support/test_env.h"

namespace ostrella::shell {

// Found by gtest through argument-dependent lookup, so beside Launch.
void PrintTo(const Launch& l, std::ostream* os) {
  *os << (l.kind == Launch::Kind::kProgram ? "program " : "document ") << ::testing::PrintToString(l.target) << " "
      << ::testing::PrintToString(l.args);
}

namespace {

// The system launcher, watched through a recorder script that stands in for
// every program and for the opener: each run writes its $0 and arguments,
// NUL-separated, into a file of its own.
class SystemHarness {
 public:
  SystemHarness() {
    std::filesystem::create_directories(dir_ / "programs");
    std::filesystem::create_directories(dir_ / "records");
    const std::string script = "#!/bin/sh\nr='" + (dir_ / "records").string() +
                               "'\nprintf '%s\\0' \"$0\" \"$@\" > \"$r/tmp.$$\" && mv \"$r/tmp.$$\" \"$r/rec.$$\"\n";
    for (const auto& path : {dir_ / "programs" / "record", dir_ / "open"}) {
      std::ofstream(path) << script;
      ::chmod(path.c_str(), 0700);
    }
    launcher_ = makeSystemLauncher(working());
  }

  Launcher& launcher() { return *launcher_; }

  // Returns the next start once its record is complete; nullopt when none
  // comes in time.
  std::optional<Launch> next() {
    std::optional<Launch> found;
    testing::eventually([&] {
      for (const auto& entry : std::filesystem::directory_iterator(dir_ / "records")) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("rec.") || !seen_.insert(name).second) continue;
        found = parse(entry.path());
        return true;
      }
      return false;
    });
    return found;
  }

  void failWith(const Error&) { launcher_ = makeSystemLauncher({dir_ / "missing", (dir_ / "missing-opener").string()}); }
  void succeed() { launcher_ = makeSystemLauncher(working()); }

 private:
  ShellConfig working() const { return {dir_ / "programs", (dir_ / "open").string()}; }

  Launch parse(const std::filesystem::path& file) const {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> argv;
    for (std::string part; std::getline(in, part, '\0');) argv.push_back(part);
    if (argv.empty()) return {};
    const std::string self = argv.front();
    argv.erase(argv.begin());
    if (self == (dir_ / "open").string()) {
      // The opener's one argument is the document; anything more shows up
      // as extra arguments and fails the comparison.
      Launch l{Launch::Kind::kDocument, argv.empty() ? "" : argv.front(), {}};
      if (!argv.empty()) l.args.assign(argv.begin() + 1, argv.end());
      return l;
    }
    EXPECT_EQ(std::filesystem::path(self).parent_path(), dir_ / "programs");
    return {Launch::Kind::kProgram, std::filesystem::path(self).filename().string(), argv};
  }

  testing::TempDir dir_;
  std::shared_ptr<Launcher> launcher_;
  std::set<std::string> seen_;
};

class FakeHarness {
 public:
  Launcher& launcher() { return *fake_; }
  std::optional<Launch> next() {
    const auto all = fake_->launches();
    if (seen_ >= all.size()) return std::nullopt;
    return all[seen_++];
  }
  void failWith(const Error& e) { fake_->failWith(e); }
  void succeed() { fake_->failWith(std::nullopt); }

 private:
  std::shared_ptr<RecordingLauncher> fake_ = std::make_shared<RecordingLauncher>();
  std::size_t seen_ = 0;
};

template <class Harness>
class LauncherTest : public ::testing::Test {
 protected:
  Harness harness_;
};

using Backends = ::testing::Types<SystemHarness, FakeHarness>;
TYPED_TEST_SUITE(LauncherTest, Backends);

TYPED_TEST(LauncherTest, ProgramsGetTheirArgvExactly) {
  const std::vector<std::string> cases[] = {
      {},
      {"setupExpressRule"},
      {"a b", "$HOME;x", "", "\"quoted\" 'too'", "`id`", "new\nline", "*", "-n"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(this->harness_.launcher().startProgram("record", args).ok());
    EXPECT_EQ(this->harness_.next(), (Launch{Launch::Kind::kProgram, "record", args}));
  }
}

TYPED_TEST(LauncherTest, DocumentsAreTheOpenersOneArgument) {
  const std::string cases[] = {
      "https://example.org/?q='1' && true",
      "file name; with $(meta) & spaces",
      "-flag-like",
      "",
  };
  for (const auto& target : cases) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(this->harness_.launcher().openDocument(target).ok());
    EXPECT_EQ(this->harness_.next(), (Launch{Launch::Kind::kDocument, target, {}}));
  }
}

TYPED_TEST(LauncherTest, AStartThatCannotHappenFailsAndLeavesNothing) {
  this->harness_.failWith(makeError(Error::Code::kNotFound, "no such program"));
  EXPECT_FALSE(this->harness_.launcher().startProgram("record", {"failed"}).ok());
  EXPECT_FALSE(this->harness_.launcher().openDocument("failed").ok());
  this->harness_.succeed();
  ASSERT_TRUE(this->harness_.launcher().startProgram("record", {"after"}).ok());
  EXPECT_EQ(this->harness_.next(), (Launch{Launch::Kind::kProgram, "record", {"after"}}));
}

TEST(ProcessLauncherTest, TheFreeFunctionsUseTheInstalledLauncher) {
  auto fake = std::make_shared<RecordingLauncher>();
  {
    ScopedLauncher installed(fake);
    ASSERT_TRUE(startProgram("OstrellaControl", {"setupExpressRule"}).ok());
    ASSERT_TRUE(openDocument("https://example.org/").ok());
    fake->failWith(makeError("preset"));
    const Status failed = openDocument("x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "preset");
  }
  EXPECT_EQ(fake->launches(), (std::vector<Launch>{{Launch::Kind::kProgram, "OstrellaControl", {"setupExpressRule"}},
                                                   {Launch::Kind::kDocument, "https://example.org/", {}}}));
  // Put back: the process's launcher is the system one again.
  EXPECT_NE(processLauncher(), fake);
}

TEST(ShellConfigTest, ReadFromTheEnvironment) {
  struct {
    std::optional<std::string> programDir, opener;
    std::filesystem::path wantFolder;
    std::string wantOpener;
  } cases[] = {
      {"/opt/ostrella/bin", "/usr/bin/my-open", "/opt/ostrella/bin", "/usr/bin/my-open"},
      {std::nullopt, std::nullopt, testing::binDir(), "xdg-open"},
      {"", "", testing::binDir(), "xdg-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programDir.value_or("(unset)") + " " + c.opener.value_or("(unset)"));
    testing::ScopedEnv dir("OSTRELLA_PROGRAM_DIR", c.programDir);
    testing::ScopedEnv opener("OSTRELLA_OPEN", c.opener);
    const ShellConfig config = ShellConfig::fromEnvironment();
    // Without the variable: the folder of the running program (the test
    // program is built beside the suite's programs).
    EXPECT_EQ(std::filesystem::weakly_canonical(config.programFolder), std::filesystem::weakly_canonical(c.wantFolder));
    EXPECT_EQ(config.opener, c.wantOpener);
  }
}

TEST(ShellConfigTest, FixedAtStartUpTheEnvironmentNoLongerCounts) {
  testing::ScopedEnv dir("OSTRELLA_PROGRAM_DIR", "/from/the/environment");
  EXPECT_EQ(programFolder(), "/from/the/environment");
  const auto before = useShellConfig(ShellConfig{"/fixed/at/start-up", "opener"});
  EXPECT_EQ(programFolder(), "/fixed/at/start-up");
  EXPECT_EQ(processShellConfig().opener, "opener");
  useShellConfig(before);
  EXPECT_EQ(programFolder(), "/from/the/environment");
}

}  // namespace
}  // namespace ostrella::shell
