// The control panel's own choices: which tutorial page an edition gets.
#include "control/control_panel.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "control/express_accounts.h"
#include "platform/automation.h"
#include "tests/control/reg_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/silent_server.h"

namespace ostrella::control {
namespace {

// Each case stores the partner support page and then asks for an edition's tutorial address.
// "TRN1" gets tutorial2.htm. Lowercase "brwl" falls back to the site address, so the edition match
// is case-sensitive. "BRWL" gets a fixed https address, or, once a partner page is stored, that
// page with "/tutorial.htm" appended.
TEST(TutorialPage, DependsOnTheEdition) {
  testing::TempDir dir;
  testing::IsolatedSettings settings(dir.path());
  // Fixing the site base keeps the expected addresses independent of the machine's environment.
  testing::ScopedEnv site("OSTRELLA_WEBSITE", "http://site.test/");
  struct {
    const char* edition;
    const char* partnerSupport;  // "SupportPageBRWL", empty for none
    const char* want;
  } cases[] = {
      {"", "", "http://site.test/support/tutorial.htm"},
      {"TRN1", "", "http://site.test/support/tutorial2.htm"},
      {"brwl", "", "http://site.test/support/tutorial.htm"},
      {"BRWL", "", "https://www.brightwall.example/support/tutorial.htm"},
      {"BRWL", "http://partner.test/help", "http://partner.test/help/tutorial.htm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.edition) + " " + c.partnerSupport);
    // The value is stored on every pass, so a partner page from one case never carries over into
    // the next.
    testing::store(settings::SupportPageBRWL, c.partnerSupport);
    EXPECT_EQ(tutorialPageAddress(c.edition), c.want);
  }
}

// A view that records what the panel asked of the windows.
class RecordingView : public ControlPanelView {
 public:
  // The calls are recorded in order, and the tests compare the whole vector, so an extra or
  // reordered call fails them.
  void restoreWindow() override { calls.push_back("restoreWindow"); }
  void unload() override { calls.push_back("unload"); }
  void showNotice(const std::string& title, const std::string& text) override {
    calls.push_back("showNotice");
    // Title and text are kept together as "title: text", so tests can search for the error
    // wording.
    notices.push_back(title + ": " + text);
  }
  std::vector<std::string> calls;
  std::vector<std::string> notices;
};

class ControlPanelTest : public ::testing::Test {
 protected:
  ControlPanelTest() {
    // The program name set here is the "OstrellaControl" part that the log searches below expect
    // in every line.
    internal::setProgramForTests("OstrellaControl");
    // The sink may be called from another thread, so appends and the copy in log() share mu_.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  // The sink is cleared here so that no later log line reaches a destroyed fixture.
  ~ControlPanelTest() override { setLogSink(nullptr); }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // dir_ is declared first because settings_ and programDir_ are built from its path.
  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  testing::ScopedEnv programDir_{"OSTRELLA_PROGRAM_DIR", dir_.path().string()};  // no bridge there
  RecordingView view_;
  std::mutex mu_;
  std::string log_;
};

// Each case uses a fresh panel with no instance lock or listener. Bytes are compared exactly, so
// "KILL" and "kill" followed by a NUL only restore the window, and only the bare "kill" also
// unloads. An unknown command, and no bytes at all, touch nothing.
TEST_F(ControlPanelTest, CommandMessagesAsTheMainWindowReceivesThem) {
  struct {
    std::string bytes;
    std::vector<std::string> viewCalls;
    bool unloaded;
  } cases[] = {
      {"", {}, false},                                        // no bytes: consumed without a call
      {std::string(1, '\0'), {"restoreWindow"}, false},       // the empty command
      {"setupExpressRule", {}, false},                        // ignored, window left alone
      {"KILL", {"restoreWindow"}, false},
      {std::string("kill\0", 5), {"restoreWindow"}, false},  // the bytes count, not a C string
      {"kill", {"restoreWindow", "unload"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    RecordingView view;
    // Null lock and listener stand for a panel that holds no instance resources.
    ControlPanel panel(nullptr, nullptr, view);
    panel.receiveCommandMessage(c.bytes);
    EXPECT_EQ(view.calls, c.viewCalls);
    EXPECT_EQ(panel.unloaded(), c.unloaded);
  }
}

// The mutex and window marker are taken as a running instance would take them, then handed to the
// panel, so kill must both restore the accounts and release both.
TEST_F(ControlPanelTest, KillRestoresTheAccountsAndReleasesTheInstance) {
  testing::importFixture("accounts_round_trip.reg");
  redirectExpressAccounts();
  auto mutex = InstanceLock::acquire(kInstanceMutex);
  auto marker = CommandListener::listen(kWindowMarker);
  // Either acquisition fails if another instance already holds it; the test stops rather than run
  // against the wrong owner.
  ASSERT_TRUE(mutex.ok() && marker.ok());
  ControlPanel panel(std::move(*mutex), std::move(*marker), view_);
  panel.ParseCommand("kill");
  // "shared" is the account's user name before redirection, so seeing it proves kill restored the
  // accounts.
  EXPECT_EQ(testing::stored(RootKey::kCurrentUser,
                      "Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001", kPop3UserName),
            "shared");
  EXPECT_TRUE(panel.unloaded());
  EXPECT_FALSE(panel.listening());
  // The mutex can be acquired again, and the marker can no longer be found, only after the panel
  // has released both.
  EXPECT_TRUE(InstanceLock::acquire(kInstanceMutex).ok());
  EXPECT_FALSE(findInstance(kWindowMarker).ok());
  panel.unload();  // a second unload does nothing
  // Only the second unload reached the view directly; the kill sent through ParseCommand recorded
  // no restoreWindow call.
  EXPECT_EQ(view_.calls, std::vector<std::string>{"unload"});
}

TEST_F(ControlPanelTest, FailedStartUpStepEndsTheRestAndIsLogged) {
  // No engine class in this process: the tutorial page cannot be opened.
  automation::unregisterClass("OstrellaExpressUtil.clsUtility");
  testing::importFixture("accounts_round_trip.reg");
  ControlPanel panel(nullptr, nullptr, view_);
  // With the tutorial step failing and no bridge in the program folder, the expected log shows the
  // failing enable, the proxy check, and the start-up routine each logging its step.
  panel.runStartupActions();
  // No bridge, so no proxy: the accounts are not pointed at it.
  EXPECT_EQ(testing::stored(RootKey::kCurrentUser,
                      "Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001", kPop3UserName),
            "shared");
  EXPECT_NE(log().find("|OstrellaControl.OEAddInClass.enable | "), std::string::npos) << log();
  EXPECT_NE(log().find("|OstrellaControl.frmMain.checkProxy | "), std::string::npos) << log();
  EXPECT_NE(log().find("|OstrellaControl.frmMain.runStartUpActions | "), std::string::npos) << log();
  // An empty value shows that the tutorial was never marked as viewed after its step failed.
  EXPECT_EQ(testing::stored(settings::ViewedTutorial), "");
}

// The start-up with the real bridge (libOEBridge.so of the build folder)
// listening where OSTRELLA_POP3_LISTEN says.
class ControlPanelProxyTest : public ControlPanelTest {
 protected:
  ControlPanelProxyTest() {
    // The tutorial is marked as viewed so that start-up skips opening it and reaches the proxy
    // check.
    testing::store(settings::ViewedTutorial, "True");
    testing::importFixture("accounts_round_trip.reg");
  }
  // Both helpers read account 00000001 of the identity-free list from the imported fixture.
  std::string account(std::string_view value) { return testing::stored(RootKey::kCurrentUser, kAccount, value); }
  std::uint32_t accountPort() { return testing::storedDword(RootKey::kCurrentUser, kAccount, kPop3Port); }

  static constexpr const char* kAccount = "Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001";
  // As a member of the derived fixture, this is set after the base's programDir_, so the build
  // folder with the bridge is the one in effect.
  testing::ScopedEnv bridgeDir_{"OSTRELLA_PROGRAM_DIR", testing::binDir().string()};
};

TEST_F(ControlPanelProxyTest, APortTakenRestoresTheAccountsLogsAndTellsTheUser) {
  // Another program holds the port; the accounts point there from the last run.
  testing::SilentServer taken;
  // The silent server keeps this port bound, so the proxy cannot listen there.
  const std::uint32_t port = taken.port();
  redirectExpressAccounts({"127.0.0.1", port});
  // A "user/server" name confirms that the account starts out redirected, as if from a previous
  // run.
  ASSERT_EQ(account(kPop3UserName), "shared/pop.shared.example");

  // Telling the proxy to listen on the held port makes its start fail.
  testing::ScopedEnv listen("OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(port));
  ControlPanel panel(nullptr, nullptr, view_);
  panel.runStartupActions();
  EXPECT_EQ(account(kPop3UserName), "shared");
  EXPECT_EQ(account(kPop3Server), "pop.shared.example");
  // After the failed listen, the account leaves the dead port and gets its saved direct values
  // back.
  EXPECT_NE(accountPort(), port);
  EXPECT_NE(log().find("|OstrellaControl.frmMain.checkProxy | the POP3 proxy does not listen (cannot listen on 127.0.0.1:" +
                       std::to_string(port) + ": Address already in use)"),
            std::string::npos)
      << log();
  // Exactly one notice reaches the user, and it carries the listen error.
  ASSERT_EQ(view_.notices.size(), 1u);
  EXPECT_NE(view_.notices[0].find("Address already in use"), std::string::npos) << view_.notices[0];
  panel.unload();
}

TEST_F(ControlPanelProxyTest, AccountsGoWhereTheProxyReallyListens) {
  // Redirecting with the default address leaves the account pointing where an earlier run's proxy
  // listened.
  redirectExpressAccounts();  // an earlier run, with the proxy on 3110
  const std::uint32_t port = testing::freeLoopbackPort();
  testing::ScopedEnv listen("OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(port));
  ControlPanel panel(nullptr, nullptr, view_);
  panel.runStartupActions();
  // Start-up moves the server and port to the proxy's real address but keeps the redirected user
  // name, because that name still tells the proxy the real server.
  EXPECT_EQ(account(kPop3Server), "127.0.0.1");
  EXPECT_EQ(accountPort(), port);
  EXPECT_EQ(account(kPop3UserName), "shared/pop.shared.example");
  EXPECT_TRUE(view_.notices.empty());
  panel.unload();
  // "kill" still puts back what the account had before the first run.
  restoreExpressAccounts();
  EXPECT_EQ(account(kPop3Server), "pop.shared.example");
  EXPECT_EQ(account(kPop3UserName), "shared");
}

}  // namespace
}  // namespace ostrella::control
