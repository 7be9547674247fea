// The shell stand-in: programs and documents are started with their
// arguments as an argv, and every child is reaped once it ends.
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/test_env.h"

namespace ostrella::shell {
namespace {

// Children of this process, and how many of them are zombies.
struct Children {
  int all = 0;
  int zombies = 0;
};

Children children() {
  Children c;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, so read after
    // its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    ++c.all;
    if (state == "Z") ++c.zombies;
  }
  return c;
}

TEST(ShellTest, EveryStartedChildIsReaped) {
  testing::TempDir dir;
  const auto marker = dir / "args";
  {
    std::ofstream script(dir / "record");
    script << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << marker.string() << "'\n";
  }
  std::filesystem::permissions(dir / "record", std::filesystem::perms::owner_all);
  testing::ScopedEnv programs("OSTRELLA_PROGRAM_DIR", dir.path().string());
  testing::ScopedEnv opener("OSTRELLA_OPEN", (dir / "record").string());

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(startProgram("record", {"a b", "$HOME;x"}).ok());
  ASSERT_TRUE(openDocument("https://example.org/?q='1' && true").ok());
  EXPECT_FALSE(startProgram("missing", {}).ok());

  EXPECT_TRUE(testing::eventually([] { return children().all == 0; })) << children().zombies << " zombies";
  std::ifstream in(marker);
  std::string recorded((std::istreambuf_iterator<char>(in)), {});
  // Arguments arrive as given, never through a shell.
  EXPECT_EQ(recorded.find("a b|$HOME;x|"), 0u);
  EXPECT_NE(recorded.find("https://example.org/?q='1' && true|"), std::string::npos);
}

// A library the programs load by name is found beside them (the build
// folder, or a test's $OSTRELLA_PROGRAM_DIR) or, installed, in the private
// library folder beside the program folder.
TEST(ShellTest, LibraryFoundBesideTheProgramsElseInThePrivateFolder) {
  testing::TempDir dir;
  const auto bin = dir / "usr/bin";
  testing::ScopedEnv programs("OSTRELLA_PROGRAM_DIR", bin.string());
  const std::filesystem::path lib = privateLibraryFolder();
  // The installed layout: <prefix>/bin and <prefix>/lib[/<arch>]/ostrella.
  EXPECT_EQ(lib.filename(), "ostrella");
  EXPECT_EQ(lib.lexically_relative(dir / "usr").begin()->string(), "lib") << lib;

  struct {
    const char* name;
    bool inBin, inLib;
    std::filesystem::path want;
  } cases[] = {
      {"build folder", true, false, bin / "libX.so"},
      {"installed", false, true, lib / "libX.so"},
      {"both: the program folder's first", true, true, bin / "libX.so"},
      {"neither: the first place looked", false, false, bin / "libX.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "usr");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(lib);
    if (c.inBin) std::ofstream(bin / "libX.so") << "x";
    if (c.inLib) std::ofstream(lib / "libX.so") << "x";
    EXPECT_EQ(libraryPath("libX.so"), c.want);
  }
}

}  // namespace
}  // namespace ostrella::shell
