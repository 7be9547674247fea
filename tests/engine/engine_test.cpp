// The engine server across processes, on a private session bus whose
// service folder activates OstrellaExpressUtil (with a one-second idle exit,
// 200 ms where a test waits for it) through a wrapper that records each
// server's process id.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "oe_engine/classes.h"
#include "platform/automation.h"
#include "platform/dbus_remoting.h"
#include "tests/support/private_bus.h"
#include "tests/support/recording_gateway.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace ostrella::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeScript(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << "#!/bin/sh\n" << text;
  ::chmod(p.c_str(), 0700);
}

// Whether `pid` runs: a process that has ended but is not yet reaped by its
// parent (the bus's activation helper) counts as ended.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") != 0;
}

// The environment the activated server inherits: isolated settings, a
// reporting service that refuses at once, the shell's opener and the suite's
// programs replaced by scripts that record their calls.
class EngineTestBase : public ::testing::Test {
 protected:
  EngineTestBase()
      : settings_(dir_.path()),
        gateway_("OSTRELLA_GATEWAY", "http://127.0.0.1:1/gateway/optoutnotifier.asmx?WSDL"),
        opener_("OSTRELLA_OPEN", (dir_ / "open").string()),
        programs_("OSTRELLA_PROGRAM_DIR", (dir_ / "programs").string()) {
    std::filesystem::create_directories(dir_ / "programs");
    const std::string record = (dir_ / "started.txt").string();
    writeScript(dir_ / "open", "printf 'open %s\\n' \"$*\" >> '" + record + "'\n");
    writeScript(dir_ / "programs" / "OstrellaControl", "printf 'OstrellaControl %s\\n' \"$*\" >> '" + record + "'\n");
    writeScript(dir_ / "programs" / "OstrellaSpamAlert",
                "printf 'OstrellaSpamAlert %s\\n' \"$*\" >> '" + record + "'\n");
  }

  std::string started() const { return readFile(dir_ / "started.txt"); }
  std::string invokeBin() const { return (binDir() / "ostrella-invoke").string(); }

  TempDir dir_;
  IsolatedSettings settings_;
  ScopedEnv gateway_, opener_, programs_;
};

class EngineBusTest : public EngineTestBase {
 protected:
  // The server's --idle-exit.
  virtual std::string idleExit() const { return "1"; }

  void SetUp() override {
    writeScript(dir_ / "server", "echo $$ >> '" + (dir_ / "server.pids").string() + "'\nexec '" +
                                     (binDir() / "OstrellaExpressUtil").string() + "' --idle-exit " + idleExit() +
                                     "\n");
    PrivateBus::writeService(dir_ / "services", oe::engineServiceAddress().busName, (dir_ / "server").string());
    bus_ = std::make_unique<PrivateBus>(dir_ / "bus", dir_ / "services");
  }

  std::vector<pid_t> serverPids() const {
    std::istringstream in(readFile(dir_ / "server.pids"));
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }

  CommandResult invoke(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{invokeBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, input);
  }

  std::unique_ptr<PrivateBus> bus_;
};

// For tests that wait for the idle exit.
class EngineIdleTest : public EngineBusTest {
 protected:
  static constexpr auto kIdle = 200ms;
  std::string idleExit() const override { return std::to_string(kIdle.count()) + "ms"; }
};

TEST_F(EngineIdleTest, FirstCallStartsTheServerWhichEndsWhenIdle) {
  ASSERT_TRUE(serverPids().empty());
  auto r = invoke({"OstrellaExpressUtil.clsUtility", "showConfigure"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(eventually([&] { return started() == "OstrellaControl \n"; })) << started();
  const auto pids = serverPids();
  ASSERT_EQ(pids.size(), 1u);
  // The client ran nothing itself: no fallback line.
  EXPECT_THAT(settings_.log("ostrella-invoke"), Not(HasSubstr("run in this process")));

  // A minute (here 200 ms) after its last object ended, the server ends.
  EXPECT_TRUE(eventually([&] { return !alive(pids[0]); }));
  r = invoke({"OstrellaExpressUtil.clsUtility", "showSpamFolderCreatedMessage"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return serverPids().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return started() == "OstrellaControl \nOstrellaControl setupExpressRule\n"; }))
      << started();
}

TEST_F(EngineBusTest, ServesTwoClientProcessesAtOnce) {
  const std::string client = (binDir() / "engine-test-client").string();
  ChildProcess a({client, "calls", "300"});
  ChildProcess b({client, "calls", "300"});
  EXPECT_EQ(a.readLine(60s), "ok");
  EXPECT_EQ(b.readLine(60s), "ok");
  EXPECT_EQ(a.wait(10s), 0);
  EXPECT_EQ(b.wait(10s), 0);
  // Both were served by one activated server.
  EXPECT_EQ(serverPids().size(), 1u);
}

TEST_F(EngineIdleTest, AKilledClientsObjectEnds) {
  ChildProcess client({(binDir() / "engine-test-client").string(), "hold", "OstrellaExpressUtil.clsUtilityOE"});
  ASSERT_EQ(client.readLine(30s), "ready");
  const auto pids = serverPids();
  ASSERT_EQ(pids.size(), 1u);
  // The held object keeps the server past its idle time (five times it)...
  std::this_thread::sleep_for(5 * kIdle);
  EXPECT_TRUE(alive(pids[0]));
  // ...until its client dies without releasing it.
  client.kill(SIGKILL);
  client.wait();
  EXPECT_TRUE(eventually([&] { return !alive(pids[0]); }));
}

TEST_F(EngineBusTest, InvokeFromAShell) {
  const std::string message = "From: Ann <ann@one.example>\r\nSubject: Hello\r\n\r\nbody \xff\x00 bytes\r\n"s;
  std::ofstream(dir_ / "message.eml", std::ios::binary).write(message.data(), static_cast<std::streamsize>(message.size()));
  const std::string inv = "'" + invokeBin() + "'";
  const std::string file = "@'" + (dir_ / "message.eml").string() + "'";
  struct {
    std::string script;
    std::string wantOut;
    std::string wantErr;
    int wantStatus;
  } cases[] = {
      {inv + " OstrellaExpressUtil.clsUtilityOE GetFrom " + file, "ANN@ONE.EXAMPLE", "", 0},
      {"printf 'To: b@two.example\\r\\n\\r\\n' | " + inv + " OstrellaExpressUtil.clsUtilityOE GetTo @-",
       "B@TWO.EXAMPLE", "", 0},
      // Bytes above 127 and NUL cross the bus unchanged.
      {inv + " OstrellaExpressUtil.clsUtilityOE GetBody " + file, std::string("body \xff\x00 bytes\r\n", 15), "", 0},
      {inv + " --byref OstrellaExpressUtil.clsUtilityOE updateSubject 'Subject: Hi\r\n\r\nx\r\n'",
       "Subject: Hi[Ostrella]\r\n\r\nx\r\n", "arg1=Subject: Hi[Ostrella]\r\n\r\nx\r\n\n", 0},
      {inv + " OstrellaExpressUtil.clsUtilityOE isEmailAddressOnBlacklist nobody@x.example", "False", "", 0},
      {inv + " {088AC302-48D1-4553-A3C3-0A963A127C22} BodyDomains 'see http://www.example.com/ now'",
       "example.com\n\n", "", 0},
      {inv + " OstrellaExpressUtil.clsUtilityOE NoSuchMember x", "",
       "ostrella-invoke: Object doesn't support this property or method: NoSuchMember\n", 1},
      {inv + " OstrellaExpressUtil.NoSuchClass GetFrom x", "",
       "ostrella-invoke: ActiveX component can't create object: OstrellaExpressUtil.NoSuchClass\n", 1},
      {inv + " OstrellaExpressUtil.clsUtilityOE GetFrom", "",
       "ostrella-invoke: Wrong number of arguments or invalid property assignment\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = runCommand({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantErr);
  }
  EXPECT_EQ(serverPids().size(), 1u);
}

// Objects in the server run side by side: a check waiting for a slow
// reporting service holds up no other object's calls.
class EngineConcurrencyTest : public EngineBusTest {
 protected:
  RecordingGateway gateway_;
  ScopedEnv slowGateway_{"OSTRELLA_GATEWAY", gateway_.wsdl()};  // set before the bus starts
};

TEST_F(EngineConcurrencyTest, ASlowCallHoldsUpNoOtherObject) {
  auto slow = automation::dbus::createRemoteObject(oe::engineServiceAddress(), oe::kUtilityOEProgId);
  auto quick = automation::dbus::createRemoteObject(oe::engineServiceAddress(), oe::kUtilityOEProgId);
  ASSERT_TRUE(slow && quick);
  gateway_.hang(true);
  const std::string message =
      "Received: from mx ([93.184.216.34]) by mail\r\nFrom: a@b.example\r\nSubject: s\r\n\r\nhello\r\n";
  auto check = std::async(std::launch::async, [&] { return (*slow)->call("checkForSpam", {message}); });
  ASSERT_TRUE(eventually([&] { return gateway_.calls().size() == 1; }));
  for (int i = 0; i < 20; ++i) {
    auto from = (*quick)->call("GetFrom", {"From: <q" + std::to_string(i) + "@r.example>\r\n\r\n"});
    ASSERT_TRUE(from);
    EXPECT_EQ(from->asString(), "Q" + std::to_string(i) + "@R.EXAMPLE");
  }
  EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);
  gateway_.hang(false);
  auto checked = check.get();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->asString(), message);
}

// A reply far larger than the socket's buffer still arrives whole (the
// server's loop must wake to write the rest).
TEST_F(EngineBusTest, ALargeMessageCrossesTheBusWhole) {
  std::string message = "From: a@b.example\r\nSubject: big\r\n\r\n";
  for (int i = 0; message.size() < 8 * 1024 * 1024; ++i)
    message += "line " + std::to_string(i) + " \xe9\xff\x01 of a large attachment\r\n";
  auto engine = automation::dbus::createRemoteObject(oe::engineServiceAddress(), oe::kUtilityOEProgId);
  ASSERT_TRUE(engine) << engine.error().message;
  auto checked = (*engine)->call("checkForSpam", {message});
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->asString() == message);
}

// A client whose bus goes away gets errors, not a crash, and its next
// objects run in process.
TEST_F(EngineBusTest, AClientOutlivesItsBus) {
  oe::registerExpressUtilClasses();
  auto engine = automation::createObject(oe::kUtilityOEProgId);
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->call("GetTo", {"To: a@b.example\r\n\r\n"}));
  bus_.reset();
  auto lost = (*engine)->call("GetTo", {"To: a@b.example\r\n\r\n"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, Error::Code::kUnavailable);
  auto local = automation::createObject(oe::kUtilityOEProgId);
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)->call("GetTo", {"To: a@b.example\r\n\r\n"})->asString(), "A@B.EXAMPLE");
}

// Without a reachable bus the classes run in the calling process; one log
// line says so.
class EngineWithoutBusTest : public EngineTestBase {
 protected:
  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-such-bus").string()};
};

TEST_F(EngineWithoutBusTest, ObjectsRunInProcessWithOneLogLine) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  oe::internal::forgetFallbackNotice();
  oe::registerExpressUtilClasses();
  for (int i = 0; i < 3; ++i) {
    auto engine = automation::createObject("ostrellaexpressutil.clsutilityoe");
    ASSERT_TRUE(engine) << engine.error().message;
    auto from = (*engine)->call("GetFrom", {"From: x@y.example\r\n\r\n"});
    ASSERT_TRUE(from);
    EXPECT_EQ(from->asString(), "X@Y.EXAMPLE");
    auto utility = automation::createObject(oe::kUtilityProgId);
    ASSERT_TRUE(utility);
    ASSERT_TRUE((*utility)->call("showConfigure"));
  }
  setLogSink(nullptr);
  std::vector<std::string> fallback;
  for (const auto& l : lines)
    if (l.find("run in this process") != std::string::npos) fallback.push_back(l);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_THAT(fallback[0], HasSubstr("|" + programName() + ".main.createObject | "));
  EXPECT_TRUE(eventually([&] { return started() == "OstrellaControl \nOstrellaControl \nOstrellaControl \n"; }))
      << started();
}

TEST_F(EngineWithoutBusTest, InvokeStillWorks) {
  auto r = runCommand({invokeBin(), "OstrellaExpressUtil.clsUtilityOE", "GetFrom", "From: <q@r.example>\r\n\r\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Q@R.EXAMPLE");
  EXPECT_THAT(settings_.log("ostrella-invoke"), HasSubstr("ostrella-invoke.main.createObject | "));
}

TEST_F(EngineWithoutBusTest, TraceLinesWhileDebugIsOn) {
  testing::store(settings::Debug, "True");
  testing::store(settings::WhiteList, "friend.example");
  const std::string message = "From: Pal <pal@friend.example>\r\nSubject: hi\r\n\r\nbody\r\n";
  auto r = runCommand({invokeBin(), "OstrellaExpressUtil.clsUtilityOE", "checkForSpam", message});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, message);
  // Each line is "ostrella-invoke[pid]: text"; a safe sender ends the check
  // early.
  std::vector<std::string> texts;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(line.find("]: ") + 3));
  EXPECT_EQ(texts, (std::vector<std::string>{"Init", "CLEANSE START: " + std::to_string(message.size()),
                                             "START CLEANSE", "GOT NEW EMAIL", "GOT FROM", "CLEANSE DONE",
                                             "CLEANSE DONE", "Terminate"}));

  testing::store(settings::Debug, "true");  // exact and case-sensitive: off
  r = runCommand({invokeBin(), "OstrellaExpressUtil.clsUtilityOE", "checkForSpam", message});
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace ostrella
