// OstrellaControl as a process: start-up, the single instance, commands
// handed over by later starts, "kill", and recovery after a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/settings.h"
#include "control/control_panel.h"
#include "control/express_accounts.h"
#include "tests/control/reg_fixture.h"

namespace ostrella::control {
namespace {

using namespace std::chrono_literals;
using testing::exportHive;
using testing::importFixture;
using testing::readFile;

// Runs the built OstrellaControl binary as a child process against a private temporary hive,
// program folder and store, and checks what each start leaves behind. The fixture copies a stub
// bridge library into the program folder and installs a shell opener that appends each opened
// address to opened.txt, so bridge calls and opened pages can be read back as file contents.
// startFirst launches an instance and returns once it answers an empty command, which marks the
// end of its start-up actions. Later starts go through run, which returns when that child exits.
// Most tests end the running instance with a later "kill" start and expect exit status 0.
constexpr const char* kFreshIdentity = "{10000000-0000-4000-8000-000000000001}";
// The account whose POP3 user name tells redirected ("jane/pop3host") from restored ("jane") in
// the assertions below.
constexpr const char* kAccount =
    "Identities\\{11111111-AAAA-4AAA-8AAA-111111111111}\\Software\\Microsoft\\Internet Account "
    "Manager\\Accounts\\00000001";

// Members are built in declaration order: dir_ comes first because every path, setting and
// environment value after it is derived from it.
class ControlProcessTest : public ::testing::Test {
 protected:
  ControlProcessTest() {
    internal::setProgramForTests("OstrellaControl");
    std::filesystem::create_directories(program_);
    installBridge();
    const auto opener = dir_ / "open.sh";
    // The opener appends its first argument and a newline to opened.txt, so openedPages can count
    // opened addresses by lines; mode 0700 lets it run through OSTRELLA_OPEN.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "opened.txt").string() << "'\n";
    ::chmod(opener.c_str(), 0700);
  }

  void installBridge() {
    // overwrite_existing keeps a repeated call from failing on a copy that is already in place.
    std::filesystem::copy_file(testing::binDir() / "libcontrol_stub_bridge.so", program_ / kBridgeLibrary,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The accounts and an identity whose Spam folder exists (or not yet).
  void setUpAccountsAndStore(bool withSpam) {
    importFixture("accounts_round_trip.reg");
    testing::writeExpressStore(store_ / "fresh", withSpam);
    // The store root holds a %OSTRELLA_TEST_STORE% reference rather than a literal path; storeVar_
    // sets that variable to store_, so the value points at the files written just above.
    testing::store(RootKey::kCurrentUser, std::string("Identities\\") + kFreshIdentity + "\\Software\\Microsoft\\Outlook Express\\5.0",
               "Store Root", "%OSTRELLA_TEST_STORE%/fresh");
  }

  std::vector<std::string> control(std::vector<std::string> args = {}) {
    // The binary's path goes in front as argv[0]; the caller's arguments follow unchanged.
    args.insert(args.begin(), (testing::binDir() / "OstrellaControl").string());
    return args;
  }

  // Starts a first instance and waits until it serves commands, which it
  // does once its start-up actions are done.
  std::unique_ptr<testing::ChildProcess> startFirst(std::vector<std::string> args = {}) {
    auto child = std::make_unique<testing::ChildProcess>(control(std::move(args)));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls for the marker every 20 ms for up to 30 s.
    while (!findInstance(kWindowMarker).ok()) {
      // A value from wait(0ms) means the child has already exited, so the loop fails at once
      // instead of waiting out the deadline.
      if (std::chrono::steady_clock::now() > deadline || child->wait(0ms)) {
        ADD_FAILURE() << "OstrellaControl did not start";
        return child;
      }
      std::this_thread::sleep_for(20ms);
    }
    // The instance answers only after its start-up actions are done, so a success here means the
    // registry, bridge log and opener output are final when the test reads them.
    const Status served = sendCommand(kWindowMarker, commandMessageBytes(""), 30s);
    EXPECT_TRUE(served.ok()) << served.error().message;
    return child;
  }

  testing::CommandResult run(std::vector<std::string> args) { return testing::runCommand(control(std::move(args))); }

  // The opener runs in the background: waits (bounded) until it has written.
  std::string openedPages(std::size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string text = readFile(dir_ / "opened.txt");
    // Waits until at least `lines` lines are present or 10 s have passed, then returns whatever is
    // there, so a missing page shows up in the caller's comparison rather than as a hang.
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      text = readFile(dir_ / "opened.txt");
    }
    return text;
  }

  std::string bridgeCalls() { return readFile(dir_ / "bridge.log"); }
  std::string accountUser() { return testing::stored(RootKey::kCurrentUser, kAccount, kPop3UserName); }
  // True only when the first mail rule of the fresh identity is named "Ostrella".
  bool ruleWritten() {
    return testing::stored(RootKey::kCurrentUser,
                     std::string("Identities\\") + kFreshIdentity + "\\Software\\Microsoft\\Outlook Express\\5.0\\Rules\\Mail\\000",
                     "Name") == "Ostrella";
  }
  // The marker is a file named kWindowMarker in the run folder below the temp folder; after a
  // clean exit it must be gone.
  bool markerLeft() { return std::filesystem::exists(dir_ / "run" / std::string(kWindowMarker)); }

  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  std::filesystem::path program_ = dir_ / "program";
  std::filesystem::path store_ = dir_ / "store";
  testing::ScopedEnv programDir_{"OSTRELLA_PROGRAM_DIR", program_.string()};
  testing::ScopedEnv stubLog_{"OSTRELLA_STUB_BRIDGE_LOG", (dir_ / "bridge.log").string()};
  testing::ScopedEnv opener_{"OSTRELLA_OPEN", (dir_ / "open.sh").string()};
  testing::ScopedEnv site_{"OSTRELLA_WEBSITE", "http://site.test"};
  testing::ScopedEnv storeVar_{"OSTRELLA_TEST_STORE", store_.string()};
  // No display: the program runs without windows. No session bus: the
  // engine's classes run in the program itself.
  testing::ScopedEnv noQt_{"QT_QPA_PLATFORM", std::nullopt};
  testing::ScopedEnv noX_{"DISPLAY", std::nullopt};
  testing::ScopedEnv noWayland_{"WAYLAND_DISPLAY", std::nullopt};
  testing::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
};

TEST_F(ControlProcessTest, StartUpRedirectsEnablesWritesTheRuleAndKillRestores) {
  setUpAccountsAndStore(/*withSpam=*/true);
  // Snapshot taken before any start; it is compared with the hive at the end, once the keys a run
  // adds have been removed.
  const std::string before = exportHive();

  auto first = startFirst();
  EXPECT_EQ(accountUser(), "jane/pop3host");
  EXPECT_EQ(bridgeCalls(), "EnableAddin\n");
  EXPECT_TRUE(ruleWritten());
  EXPECT_EQ(openedPages(1), "http://site.test/support/tutorial.htm\n");
  EXPECT_EQ(testing::stored(settings::ViewedTutorial), "True");

  const auto kill = run({"kill"});
  EXPECT_EQ(kill.status, 0) << kill.err;
  // The later start returns once the running instance has handled "kill".
  EXPECT_EQ(accountUser(), "jane");
  EXPECT_EQ(bridgeCalls(), "EnableAddin\nDisableAddin\n");
  // wait() blocks until the first instance exits and returns its exit status.
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(markerLeft());
  // The instance lock can be acquired again only if the exited instance released it.
  EXPECT_TRUE(InstanceLock::acquire(kInstanceMutex).ok());

  // Back as it was, but for the "Restore" keys, the rule and the tutorial mark.
  (void)testing::userHive().deleteKey(std::string(kSettingsKey));
  (void)testing::userHive().deleteKey(std::string("Identities\\") + kFreshIdentity + "\\Software\\Microsoft\\Outlook Express\\5.0\\Rules");
  // Removes every "Restore" key anywhere in the hive, starting from the root.
  testing::deleteRestoreKeys(testing::userHive(), "");
  // The comparison is of the whole hive's .reg text, so any other key or value left behind by the
  // run fails it.
  EXPECT_EQ(exportHive(), before);
}

TEST_F(ControlProcessTest, TutorialOpensOnlyOnce) {
  auto first = startFirst();
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
  // ASSERT stops here if the first start did not open the tutorial, because the second check would
  // then mean nothing.
  ASSERT_EQ(openedPages(1), "http://site.test/support/tutorial.htm\n");
  auto second = startFirst();
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(second->wait(), 0);
  // Read directly rather than through openedPages: waiting for a second line that must never
  // appear would only use up the 10 s deadline.
  EXPECT_EQ(readFile(dir_ / "opened.txt"), "http://site.test/support/tutorial.htm\n");
}

TEST_F(ControlProcessTest, KillWithoutRunningInstanceRestoresAndEnds) {
  setUpAccountsAndStore(/*withSpam=*/true);
  // Redirects the accounts in the test process itself, as an earlier run would have left them.
  redirectExpressAccounts();
  ASSERT_EQ(accountUser(), "jane/pop3host");
  const auto kill = run({"kill"});
  EXPECT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(accountUser(), "jane");
  EXPECT_EQ(bridgeCalls(), "");  // no start-up: no bridge, no rule, no page
  EXPECT_FALSE(ruleWritten());
  // The opener never ran, so its output file was never created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened.txt"));
  EXPECT_FALSE(markerLeft());
}

TEST_F(ControlProcessTest, LaterStartHandsOverItsCommandAndEnds) {
  setUpAccountsAndStore(/*withSpam=*/true);
  auto first = startFirst();
  // None of these is "kill": exact, case-sensitive, the whole command line.
  const std::vector<std::string> cases[] = {{}, {"KILL"}, {"Kill"}, {"kill", "now"}, {"kill "}, {"show"}};
  for (const auto& args : cases) {
    // The trace label joins at most the first two arguments, which is every case listed here.
    SCOPED_TRACE(args.empty() ? "(empty)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const auto later = run(args);
    EXPECT_EQ(later.status, 0) << later.err;
    // No value from wait(0ms) means the first instance is still running.
    EXPECT_FALSE(first->wait(0ms).has_value()) << "the running instance must go on";
    // The accounts are still redirected, so none of these later starts restored them.
    EXPECT_EQ(accountUser(), "jane/pop3host");
  }
  // A single EnableAddin shows that the later starts never loaded the bridge.
  EXPECT_EQ(bridgeCalls(), "EnableAddin\n");
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ControlProcessTest, SetupExpressRuleInALaterStartWritesTheRule) {
  setUpAccountsAndStore(/*withSpam=*/false);
  auto first = startFirst();
  EXPECT_FALSE(ruleWritten());  // no Spam folder yet

  // Adds Spam.dbx and rewrites Folders.dbx while the first instance is still running.
  testing::writeExpressStore(store_ / "fresh", /*withSpam=*/true);
  const auto later = run({"setupExpressRule"});
  EXPECT_EQ(later.status, 0) << later.err;
  // The later start writes the rule itself before it exits.
  EXPECT_TRUE(ruleWritten());
  EXPECT_FALSE(first->wait(0ms).has_value()) << "the running instance ignores the command";
  EXPECT_EQ(bridgeCalls(), "EnableAddin\n");

  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ControlProcessTest, SetupExpressRuleWithoutRunningInstanceStartsNormally) {
  setUpAccountsAndStore(/*withSpam=*/true);
  // With no instance running, the command is passed to the first start, which then runs its normal
  // start-up.
  auto first = startFirst({"setupExpressRule"});
  EXPECT_TRUE(ruleWritten());
  EXPECT_EQ(accountUser(), "jane/pop3host");
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ControlProcessTest, CrashedInstanceLeftoversAreRecovered) {
  setUpAccountsAndStore(/*withSpam=*/true);
  auto crashed = startFirst();
  crashed->kill(SIGKILL);
  // SIGKILL gives the instance no chance to clean up, so its marker and lock files stay behind.
  crashed->wait();
  ASSERT_TRUE(markerLeft()) << "a killed instance leaves its marker";
  ASSERT_TRUE(std::filesystem::exists(dir_ / "run" / std::string(kInstanceMutex)));

  auto first = startFirst();
  // One EnableAddin per start and no DisableAddin from the killed one; the new start got past the
  // leftovers.
  EXPECT_EQ(bridgeCalls(), "EnableAddin\nEnableAddin\n");
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
  // The accounts are restored after both starts, once "kill" has run.
  EXPECT_EQ(accountUser(), "jane");
}

TEST_F(ControlProcessTest, MissingBridgeIsLoggedAndStartUpGoesOn) {
  // Removed before start-up, so the program folder has no bridge at all.
  std::filesystem::remove(program_ / kBridgeLibrary);
  setUpAccountsAndStore(/*withSpam=*/true);
  auto first = startFirst();
  EXPECT_TRUE(ruleWritten());
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
  const std::string log = settings_.log("OstrellaControl");
  // The program's own log must hold one line each for enable and disable, both naming the missing
  // library.
  EXPECT_NE(log.find("|OstrellaControl.OEAddInClass.enable | "), std::string::npos) << log;
  EXPECT_NE(log.find("|OstrellaControl.OEAddInClass.disable | "), std::string::npos) << log;
  EXPECT_NE(log.find("libOEBridge.so"), std::string::npos) << log;
}

TEST_F(ControlProcessTest, DisableProxySetupLeavesTheAccounts) {
  setUpAccountsAndStore(/*withSpam=*/true);
  // With this setting the accounts are left alone while the bridge is still enabled.
  testing::store(settings::DisableProxySetup, "True");
  auto first = startFirst();
  EXPECT_EQ(accountUser(), "jane");
  EXPECT_EQ(bridgeCalls(), "EnableAddin\n");
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ControlProcessTest, AProxyThatCannotListenLeavesNoAccountPointingAtItsPort) {
  setUpAccountsAndStore(/*withSpam=*/true);
  redirectExpressAccounts();  // an earlier run
  ASSERT_EQ(accountUser(), "jane/pop3host");
  // Set before startFirst so the child inherits it.
  testing::ScopedEnv notListening("OSTRELLA_STUB_BRIDGE_LISTEN", "");
  auto first = startFirst();
  EXPECT_EQ(accountUser(), "jane");
  // Both the user name and the server are back to their plain values.
  EXPECT_EQ(testing::stored(RootKey::kCurrentUser, kAccount, kPop3Server), "pop3host");
  EXPECT_EQ(bridgeCalls(), "EnableAddin\n");
  EXPECT_TRUE(ruleWritten()) << "the rest of the start-up goes on";
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
  const std::string log = settings_.log("OstrellaControl");
  EXPECT_NE(log.find("|OstrellaControl.frmMain.checkProxy | the POP3 proxy does not listen (cannot listen on "
                     "127.0.0.1:3110: Address already in use): the accounts were restored"),
            std::string::npos)
      << log;
}

// The trace lines of a start, in order, with "Debug" on.
void expectTraces(const std::string& err, const std::vector<std::string>& lines) {
  // Each search begins inside the previous match, so the lines must occur in the given order. For
  // example, in "x]: A\n]: B\n", A is found at 1, the next search starts at 2, and B is found at
  // 6.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const auto found = err.find("]: " + line + "\n", at);
    // ASSERT_NE returns only from this helper, and the caller's test goes on.
    ASSERT_NE(found, std::string::npos) << "no trace \"" << line << "\" in order in:\n" << err;
    at = found + line.size();
  }
}

TEST_F(ControlProcessTest, TraceLinesOfEachStart) {
  // With Debug on, the program writes its trace lines to stderr, which run returns as err.
  testing::store(settings::Debug, "True");
  auto first = startFirst();
  expectTraces(run({"KILL"}).err, {"LOOKING FOR INSTANCE", "EnumWindowsProc", "DONE ENUM", "COMMAND: KILL",
                                   "TRYING TO RESTORE", "RESTORE COMPLETE"});
  expectTraces(run({"setupExpressRule"}).err, {"LOOKING FOR INSTANCE", "COMMAND: setupExpressRule",
                                               "TRYING TO RESTORE", "SETTING UP EXPRESS RULE", "RESTORE COMPLETE"});
  EXPECT_EQ(run({"kill"}).status, 0);
  EXPECT_EQ(first->wait(), 0);
  // Once the instance has exited, "kill" takes the no-instance path.
  expectTraces(run({"kill"}).err, {"NO INSTANCE RUNNING", "GOT KILL COMMAND"});
}

TEST_F(ControlProcessTest, TerminationSignalDisablesTheBridgeAndKeepsTheRedirection) {
  setUpAccountsAndStore(/*withSpam=*/true);
  // With a (virtual) display the program is a widget application.
  testing::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  // Points the runtime folder variable at the same run folder that markerLeft checks.
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_ / "run").string());
  auto first = startFirst();
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(bridgeCalls(), "EnableAddin\nDisableAddin\n");
  EXPECT_EQ(accountUser(), "jane/pop3host");  // log-off keeps the accounts for the next start
  EXPECT_FALSE(markerLeft());
}

}  // namespace
}  // namespace ostrella::control
