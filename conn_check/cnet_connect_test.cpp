// CNetConnect with given connection flags against loopback test sites.
#include "conn_check/cnet_connect.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "common/settings.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::netcheck {
namespace {

using testing::TempDir;

// Reports a fixed set of flags and counts a connection when any flag is set, as SystemState does.
class GivenState : public ConnectionState {
 public:
  explicit GivenState(std::int32_t flags) : flags_(flags) {}
  bool connectedState(std::int32_t& flags) override {
    flags = flags_;
    return flags_ != 0;
  }

 private:
  std::int32_t flags_;
};

// A web site on 127.0.0.1 that counts its visitors.
class LocalSite {
 public:
  // The port is bound before the thread starts, so url() is valid as soon as the constructor
  // returns; each GET of "/" adds one hit.
  LocalSite() {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("<html>home</html>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() must come first: listen_after_bind blocks the thread until the server stops, and join
  // would otherwise wait forever.
  ~LocalSite() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class CNetConnectTest : public ::testing::Test {
 protected:
  CNetConnectTest() : settings_(dir_.path()) {}
  // A free loopback port with nothing listening, so a visit is refused at once instead of timing
  // out.
  std::string unreachable() { return "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/"; }
  TempDir dir_;
  testing::ProxyFreeEnvironment noProxy_;
  testing::IsolatedSettings settings_;
  LocalSite site_;
};

// `tested` says whether reachable() runs: a plain modem and no flags never download, so hits stay
// unchanged even with the site up.
TEST_F(CNetConnectTest, FlagsDescriptionsAndTheReachabilityTest) {
  struct Case {
    const char* name;
    std::int32_t flags;
    bool siteUp;
    bool connected;
    const char* description;
    bool tested;
  } cases[] = {
      {"LAN, a site answers", kLan, true, true, "LAN", true},
      {"LAN behind a wall", kLan, false, false, "LAN", true},
      {"proxy, a site answers", kProxy, true, true, "Proxy Server", true},
      {"proxy, none answers", kProxy, false, false, "Proxy Server", true},
      {"modem, as the system says", kModem, false, true, "Modem", false},
      {"busy modem is tested", kModem | kModemBusy, true, true, "Modem (Busy)", true},
      {"no flags", 0, true, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CNetConnect check(std::make_shared<GivenState>(c.flags));
    // The first site never answers, so a hit proves that reachable() moves past a failed site to
    // the next one.
    check.setSites({unreachable(), c.siteUp ? site_.url() : unreachable()});
    const int before = site_.hits;
    EXPECT_EQ(*check.call("Connected"), Variant(c.connected));
    // Only the Connected read is counted; the two reads below also call Refresh and may add hits.
    // With kModem | kModemBusy and the site up, the busy modem is tested and one hit is seen.
    EXPECT_EQ(site_.hits - before, c.tested && c.siteUp ? 1 : 0);
    EXPECT_EQ(*check.call("ConnectModeDesc"), Variant(c.description));
    // The flags come back as given: kModem | kModemBusy reads as 9.
    EXPECT_EQ(*check.call("ConnectMode"), Variant(c.flags));
  }
}

TEST_F(CNetConnectTest, SitesFromTheSettingAndAnEmptyCollection) {
  // Stored as "url^unreachable", so the constructor splits it into two sites with the live one
  // first.
  testing::store(settings::KnownTestSites, site_.url() + "^" + unreachable());
  CNetConnect check(std::make_shared<GivenState>(kLan));
  auto sites = check.call("KnownTestSites")->asObject();
  EXPECT_EQ(*sites->call("Count"), Variant(std::int32_t{2}));
  EXPECT_EQ(*sites->call("Item", {std::int32_t{1}}), Variant(site_.url()));
  EXPECT_EQ(*check.call("Connected"), Variant(true));
  // Replaced by an empty collection: no LAN connection reads as connected.
  ASSERT_TRUE(check.call("KnownTestSites", {Variant(std::vector<std::string>{})}));
  EXPECT_EQ(*check.call("Connected"), Variant(false));
  // Replaced by another object's collection.
  ASSERT_TRUE(check.call("KnownTestSites", {Variant(ObjectRef(sites))}));
  EXPECT_EQ(*check.call("Connected"), Variant(true));
}

// The isolated settings hold no KnownTestSites, so the setting's default is used.
TEST_F(CNetConnectTest, AbsentSettingGivesTwoPublicHomePages) {
  CNetConnect check(std::make_shared<GivenState>(0));
  EXPECT_EQ(check.sites().size(), 2u);
  for (const auto& s : check.sites()) EXPECT_TRUE(s.starts_with("https://")) << s;
}

// Offline, Dial logs and HangUp stays silent; online, HangUp logs once the local site answers.
TEST_F(CNetConnectTest, DialAndHangUpSayNoWithAReason) {
  CNetConnect offline(std::make_shared<GivenState>(0));
  EXPECT_EQ(*offline.call("Dial", {std::int32_t{2}}), Variant(false));
  EXPECT_NE(settings_.log("Ostrella").find("|OstrellaConnectionChecker.CNetConnect.Dial | "), std::string::npos);
  EXPECT_EQ(*offline.call("HangUp"), Variant(false));
  CNetConnect online(std::make_shared<GivenState>(kLan));
  online.setSites({site_.url()});
  EXPECT_EQ(*online.call("Dial", {std::int32_t{2}}), Variant(false));
  EXPECT_EQ(*online.call("HangUp"), Variant(false));
  EXPECT_NE(settings_.log("Ostrella").find("|OstrellaConnectionChecker.CNetConnect.HangUp | "), std::string::npos);
}

// The order follows the addProperty and addMethod calls in CNetConnect's constructor.
TEST_F(CNetConnectTest, MembersInInterfaceOrder) {
  CNetConnect check(std::make_shared<GivenState>(0));
  EXPECT_EQ(check.memberNames(), (std::vector<std::string>{"KnownTestSites", "Connected", "ConnectMode",
                                                           "ConnectModeDesc", "Dial", "HangUp", "Refresh"}));
}

}  // namespace
}  // namespace ostrella::netcheck
