// The Outlook Express road on one machine: the control panel starts (the
// account redirected, the bridge enabled), the mail program starts and the
// bridge's hook creates its Spam folder, which has the control panel write
// the mail rule; mail fetched through the proxy arrives with spam tagged and
// moved; the toolbar's buttons report, safe-list and move messages and
// reach the control panel and the statistics page.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/gateway.h"
#include "common/settings.h"
#include "control/control_panel.h"
#include "control/express_accounts.h"
#include "control/express_rule.h"
#include "oe_engine/classes.h"
#include "platform/single_instance.h"
#include "sim/express/express_store.h"
#include "tests/support/gateway_server.h"
#include "tests/support/pop3_server.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kIdentity = "{44444444-DDDD-4DDD-8DDD-444444444444}";
const std::string kIdentityKey = "Identities\\" + kIdentity;
const std::string kAccount = kIdentityKey + "\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001";

const std::string kSpam =
    "From: offers@spam-shop.com\r\nTo: alice@example.org\r\nSubject: Cheap watches\r\n\r\n"
    "Buy now at http://www.spam-shop.com/buy\r\n";
const std::string kHam = "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: Lunch\r\n\r\nAt noon? caf\xe9\r\n";
std::string junk(const std::string& who, const std::string& site) {
  return "From: " + who + "\r\nTo: alice@example.org\r\nSubject: Offer from " + site + "\r\n\r\nSee http://" + site +
         "/now\r\n";
}

void writeScript(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The reports the service stored, in order: "spam" or "ham" and the sources
// each one voted for.
std::vector<std::string> storedReports(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle,
                     "SELECT r.spam, group_concat(v.source, ' ') FROM reports r LEFT JOIN votes v ON v.report = r.id "
                     "GROUP BY r.id ORDER BY r.id",
                     -1, &stmt, nullptr);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* about = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    out.push_back(std::string(sqlite3_column_int(stmt, 0) ? "spam" : "ham") + " " + (about ? about : ""));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

class ExpressEndToEndTest : public ::testing::Test {
 protected:
  ExpressEndToEndTest() {
    // The program folder: the control panel through a wrapper that records
    // how it was started, the bridge beside it.
    std::filesystem::create_directories(programs_);
    // It records each start when the started program has ended, so a test
    // that waits for the record leaves no control panel running behind it.
    writeScript(programs_ / "OstrellaControl", "'" + (binDir() / "OstrellaControl").string() + "' \"$@\"\nstatus=$?\n" +
                                                   "echo \"OstrellaControl $* ended $status\" >> '" +
                                                   (dir_ / "started.txt").string() + "'\n");
    std::filesystem::create_symlink(binDir() / "libOEBridge.so", programs_ / "libOEBridge.so");
    writeScript(dir_ / "open.sh", "echo \"$*\" >> '" + (dir_ / "opened.txt").string() + "'\n");
    PrivateBus::writeService(dir_ / "services", oe::engineServiceAddress().busName,
                             (binDir() / "OstrellaExpressUtil").string());
    bus_ = std::make_unique<PrivateBus>(dir_ / "bus", dir_ / "services");
  }
  ~ExpressEndToEndTest() override {
    sim_.reset();
    if (control_) {
      runCommand({(binDir() / "OstrellaControl").string(), "kill"});
      control_->wait();
    }
  }

  void startControlPanel() {
    control_ = std::make_unique<ChildProcess>(std::vector<std::string>{(binDir() / "OstrellaControl").string()});
    ASSERT_TRUE(eventually([&] { return findInstance(control::kWindowMarker).ok(); }, 30s))
        << settings_.log("OstrellaControl");
    // Answered once its start-up is done.
    ASSERT_TRUE(sendCommand(control::kWindowMarker, commandMessageBytes(""), 30s).ok());
  }
  void startMailProgram() {
    sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{(binDir() / "express-sim").string()}, true);
    ASSERT_EQ(sim_->readLine(30s), "ready");
  }
  std::string command(const std::string& line) {
    sim_->writeInput(line + "\n");
    std::string answer;
    while (auto got = sim_->readLine(30s)) {
      if (*got == "ok") return answer;
      if (got->rfind("error: ", 0) == 0) return *got;
      answer += *got + "\n";
    }
    return "no answer";
  }
  bool ruleWritten() {
    return stored(RootKey::kCurrentUser, kIdentityKey + "\\" + std::string(control::kMailRulesKey) + "\\000", "Name") ==
           control::kRuleName;
  }

  TempDir dir_;
  std::filesystem::path programs_ = dir_ / "programs";
  IsolatedSettings settings_{dir_.path()};
  ProxyFreeEnvironment noProxy_;
  Pop3Server dovecot_;
  std::filesystem::path votes_ = dir_ / "votes.db";
  GatewayServer gateway_{{"--db", votes_.string()}};
  std::uint16_t proxyPort_ = freeLoopbackPort();
  ScopedEnv gatewayAddress_{"OSTRELLA_GATEWAY", gateway_.wsdlUrl()};
  ScopedEnv listen_{"OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(proxyPort_)};
  ScopedEnv programDir_{"OSTRELLA_PROGRAM_DIR", programs_.string()};
  ScopedEnv opener_{"OSTRELLA_OPEN", (dir_ / "open.sh").string()};
  ScopedEnv noQt_{"QT_QPA_PLATFORM", std::nullopt};
  ScopedEnv noX_{"DISPLAY", std::nullopt};
  ScopedEnv noWayland_{"WAYLAND_DISPLAY", std::nullopt};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> control_;
  std::unique_ptr<ChildProcess> sim_;
};

TEST_F(ExpressEndToEndTest, TheOutlookExpressRoad) {
  // The service knows the spam domain: another member reported it.
  {
    auto client = makeGatewayClient();
    ASSERT_TRUE(client.ok()) << client.error().message;
    ASSERT_TRUE((*client)->call("reportSpamByMemberID", {"someone@example.org", reportText("From: x@spam-shop.com\r\n",
                                                                                          "member-1", kSpam)}));
  }
  dovecot_.deliver(kSpam);
  dovecot_.deliver(kHam);
  store(RootKey::kCurrentUser, kIdentityKey + "\\" + std::string(sim::kExpressKey), "Store Root",
        (dir_ / "store").string());
  store(RootKey::kCurrentUser, kAccount, "POP3 Server", "localhost");
  storeDword(RootKey::kCurrentUser, kAccount, "POP3 Port", dovecot_.port());
  store(RootKey::kCurrentUser, kAccount, "POP3 User Name", "alice");
  store(settings::AlertNewSpamFound, "False");  // no pop-up program here

  startControlPanel();
  EXPECT_EQ(stored(RootKey::kCurrentUser, kAccount, "POP3 Server"), "127.0.0.1");
  EXPECT_FALSE(ruleWritten()) << "no Spam folder yet";

  // The mail program's first list focus finds no Spam folder: the hook
  // creates it, the worker hears of it, the engine starts the control panel
  // with setupExpressRule, and the rule is written.
  startMailProgram();
  EXPECT_THAT(command("folders"), HasSubstr("\n  Spam\n"));
  EXPECT_THAT(command("toolbar"), "1\tAdd To Blocked\tenabled\n2\tAdd To SafeList\tenabled\n3\tConfigure\tenabled\n"
                                  "4\tReports\tenabled\n");
  ASSERT_TRUE(eventually([&] { return ruleWritten(); }, 30s)) << readFile(dir_ / "started.txt");
  EXPECT_TRUE(eventually([&] {
    return readFile(dir_ / "started.txt").find("OstrellaControl setupExpressRule ended 0\n") != std::string::npos;
  })) << readFile(dir_ / "started.txt");

  // Fetched through the proxy: spam tagged and moved by the rule.
  command("password 00000001 secret");
  EXPECT_EQ(command("receive"), "received 2\n");
  EXPECT_EQ(command("messages Inbox"), "Lunch\tbob@example.org\n");
  EXPECT_EQ(command("messages Spam"), "Cheap watches[Ostrella]\toffers@spam-shop.com\n");

  // Two messages reported from the toolbar, in list order, then moved.
  dovecot_.deliver(junk("carol@one-offer.com", "one-offer.com"));
  dovecot_.deliver(junk("dave@two-offer.net", "two-offer.net"));
  EXPECT_EQ(command("receive"), "received 2\n");
  command("open Inbox");
  EXPECT_EQ(command("select 1 2"), "");
  EXPECT_EQ(command("click 1"), "");
  EXPECT_EQ(command("messages Inbox"), "Lunch\tbob@example.org\n");
  EXPECT_EQ(command("messages Spam"),
            "Cheap watches[Ostrella]\toffers@spam-shop.com\nOffer from one-offer.com\tcarol@one-offer.com\n"
            "Offer from two-offer.net\tdave@two-offer.net\n");
  ASSERT_TRUE(eventually([&] { return storedReports(votes_).size() >= 3; }));
  EXPECT_THAT(storedReports(votes_), ElementsAre("spam example.org spam-shop.com", "spam one-offer.com",
                                                 "spam two-offer.net"));
  // The engine keeps list entries upper-cased.
  EXPECT_TRUE(eventually([&] { return stored(settings::BlackList) == "CAROL@ONE-OFFER.COM^DAVE@TWO-OFFER.NET"; }))
      << stored(settings::BlackList);

  // One safe-listed from the Spam folder: back in the Inbox.
  command("open Spam");
  command("select 0");
  EXPECT_EQ(command("click 2"), "");
  // (Messages keep their place: the older one first.)
  EXPECT_EQ(command("messages Inbox"), "Cheap watches[Ostrella]\toffers@spam-shop.com\nLunch\tbob@example.org\n");
  // The engine's calls follow the acknowledgement.
  ASSERT_TRUE(eventually([&] { return storedReports(votes_).size() >= 4; }));
  EXPECT_EQ(stored(settings::WhiteList), "OFFERS@SPAM-SHOP.COM");
  EXPECT_EQ(storedReports(votes_).back().substr(0, 4), "ham ");

  // Configure starts the control panel (which hands over to the running
  // one); Reports opens the statistics page.
  EXPECT_EQ(command("click 3"), "");
  ASSERT_TRUE(eventually([&] { return readFile(dir_ / "started.txt").find("OstrellaControl  ended 0\n") != std::string::npos; }))
      << readFile(dir_ / "started.txt");
  EXPECT_EQ(command("click 4"), "");
  ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "opened.txt").empty(); }));

  // The ham arrived as the server sent it.
  command("quit");
  sim_->wait();
  sim_.reset();
  auto opened = sim::ExpressStore::openForIdentity(kIdentity);
  ASSERT_TRUE(opened);
  auto inbox = (*opened)->messages((*opened)->inbox());
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(*(*opened)->messageBytes(inbox[1].id), kHam);
}

TEST_F(ExpressEndToEndTest, WithTheControlPanelClosedTheToolbarGoes) {
  store(RootKey::kCurrentUser, kIdentityKey + "\\" + std::string(sim::kExpressKey), "Store Root",
        (dir_ / "store").string());
  {
    // A Spam folder already: no folder creation, so no control panel is
    // started for the rule while this one is being ended.
    auto opened = sim::ExpressStore::openForIdentity(kIdentity);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE((*opened)->createFolder((*opened)->root(), "Spam"));
  }
  startControlPanel();
  startMailProgram();
  ASSERT_THAT(command("toolbar"), HasSubstr("Add To Blocked"));
  EXPECT_EQ(runCommand({(binDir() / "OstrellaControl").string(), "kill"}).status, 0);
  EXPECT_EQ(control_->wait(), 0);
  control_.reset();
  // The hook is gone, and with it the bridge from the mail program.
  EXPECT_THAT(command("wait 1500"), "");
  EXPECT_THAT(command("toolbar"), "error: no toolbar in the folder bar");
  EXPECT_THAT(command("windows"), HasSubstr("\"FolderBar Window\" \"\"\n"));
}

}  // namespace
}  // namespace ostrella::testing
