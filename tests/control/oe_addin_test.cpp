// OEAddInClass: the bridge's exports bound by name from the program folder.
#include "control/oe_addin.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/log.h"
#include "tests/control/reg_fixture.h"

namespace ostrella::control {
namespace {

// Loads the bridge through OEAddInClass from a private program folder and checks both outcomes.
// With the stub bridge installed, the Enable and Disable calls reach its exports, bridge.log shows
// "EnableAddin" then "DisableAddin", and nothing is logged. With no library, or with one that
// lacks the exports, each call writes exactly one log line naming the cause, and the caller goes
// on. Log lines are collected through setLogSink into lines_ under mu_. The destructor clears the
// sink so that no later logging reaches a destroyed fixture.
class OEAddInClassTest : public ::testing::Test {
 protected:
  OEAddInClassTest() {
    internal::setProgramForTests("OstrellaControl");
    std::filesystem::create_directories(program_);
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~OEAddInClassTest() override { setLogSink(nullptr); }

  // Puts `library` of the build folder into the program folder as the bridge.
  void installBridge(const char* library) {
    // copy_file without overwrite fails if a bridge is already there, so callers remove it first.
    std::filesystem::copy_file(testing::binDir() / library, program_ / kBridgeLibrary);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  testing::TempDir dir_;
  std::filesystem::path program_ = dir_ / "program";
  testing::ScopedEnv programDir_{"OSTRELLA_PROGRAM_DIR", program_.string()};
  testing::ScopedEnv stubLog_{"OSTRELLA_STUB_BRIDGE_LOG", (dir_ / "bridge.log").string()};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(OEAddInClassTest, CallsTheExportsOfTheBridgeInTheProgramFolder) {
  installBridge("libcontrol_stub_bridge.so");
  OEAddInClass addin;
  addin.Enable();
  addin.Disable();
  EXPECT_EQ(testing::readFile(dir_ / "bridge.log"), "EnableAddin\nDisableAddin\n");
  EXPECT_TRUE(lines().empty());
}

TEST_F(OEAddInClassTest, MissingLibraryOrExportIsLoggedAndCallerGoesOn) {
  struct {
    const char* library;  // nullptr: no bridge installed
    const char* cause;    // part of the logged description
  } cases[] = {
      {nullptr, "libOEBridge.so"},
      {"libcontrol_empty_bridge.so", "EnableAddin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library ? c.library : "none");
    // Cleared on every pass: the previous case's library would otherwise stay in place, and
    // copying over it would fail.
    std::filesystem::remove(program_ / kBridgeLibrary);
    if (c.library) installBridge(c.library);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    OEAddInClass addin;
    addin.Enable();
    addin.Disable();
    const auto got = lines();
    // Exactly one line per call: one for Enable, one for Disable.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("|OstrellaControl.OEAddInClass.enable | "), std::string::npos) << got[0];
    // The cause is the missing library's name or the missing export's name.
    EXPECT_NE(got[0].find(c.cause), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("|OstrellaControl.OEAddInClass.disable | "), std::string::npos) << got[1];
  }
}

}  // namespace
}  // namespace ostrella::control
