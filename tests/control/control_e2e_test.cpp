// The suite's main job end to end: OstrellaControl redirects an Outlook
// Express account to its POP3 filtering proxy, mail fetched as that account
// arrives with spam tagged by the engine (which asks the reference reporting
// service), and "kill" puts the account back.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/gateway.h"
#include "common/log.h"
#include "common/settings.h"
#include "control/control_panel.h"
#include "control/express_accounts.h"
#include "tests/support/gateway_server.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::control {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccount =
    "Identities\\{33333333-CCCC-4CCC-8CCC-333333333333}\\Software\\Microsoft\\Internet Account "
    "Manager\\Accounts\\00000001";

constexpr std::string_view kSpamHeader =
    "From: offers@spam-shop.com\r\nTo: alice@example.org\r\nSubject: Cheap watches\r\n";
constexpr std::string_view kSpamBody = "Buy now at http://www.spam-shop.com/buy\r\n";
constexpr std::string_view kHam =
    "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: Lunch\r\n\r\nAt noon?\r\n";

// Every byte but letters and digits as %XX, for the user part of a URL.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class ControlEndToEndTest : public ::testing::Test {
 protected:
  ControlEndToEndTest() {
    internal::setProgramForTests("OstrellaControl");
    const auto opener = dir_ / "open.sh";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  std::string account(std::string_view name) { return testing::stored(RootKey::kCurrentUser, kAccount, name); }
  std::uint32_t accountPort() { return testing::storedDword(RootKey::kCurrentUser, kAccount, kPop3Port); }

  testing::CommandResult curl(const std::string& url) {
    return testing::runCommand({"/usr/bin/curl", "-sS", "--max-time", "30", url});
  }

  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  testing::ProxyFreeEnvironment noProxy_;
  testing::Pop3Server dovecot_;
  testing::GatewayServer gateway_;
  std::uint16_t proxyPort_ = testing::freeLoopbackPort();
  testing::ScopedEnv gatewayAddress_{"OSTRELLA_GATEWAY", gateway_.wsdlUrl()};
  testing::ScopedEnv listen_{"OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(proxyPort_)};
  testing::ScopedEnv programDir_{"OSTRELLA_PROGRAM_DIR", std::nullopt};  // the real bridge beside the program
  testing::ScopedEnv opener_{"OSTRELLA_OPEN", (dir_ / "open.sh").string()};
  testing::ScopedEnv noQt_{"QT_QPA_PLATFORM", std::nullopt};
  testing::ScopedEnv noX_{"DISPLAY", std::nullopt};
  testing::ScopedEnv noWayland_{"WAYLAND_DISPLAY", std::nullopt};
  testing::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
};

TEST_F(ControlEndToEndTest, RedirectedAccountReceivesSpamTaggedAndKillRestoresIt) {
  // The service knows the spam domain: another member reported it.
  {
    auto client = makeGatewayClient();
    ASSERT_TRUE(client.ok()) << client.error().message;
    auto reported = (*client)->call("reportSpamByMemberID",
                                    {"someone@example.org", reportText(kSpamHeader, "member-1", kSpamBody)});
    ASSERT_TRUE(reported.ok()) << reported.error().message;
  }
  dovecot_.deliver(std::string(kSpamHeader) + "\r\n" + std::string(kSpamBody));
  dovecot_.deliver(kHam);

  // The mail program's account, on Dovecot ("localhost": "127.0.0.1" would
  // read as already redirected).
  testing::store(RootKey::kCurrentUser, kAccount, kPop3Server, "localhost");
  testing::storeDword(RootKey::kCurrentUser, kAccount, kPop3Port, dovecot_.port());
  testing::store(RootKey::kCurrentUser, kAccount, kPop3UserName, "alice");
  testing::store(settings::AlertNewSpamFound, "False");  // no pop-up program in this test

  testing::ChildProcess control({(testing::binDir() / "OstrellaControl").string()});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!findInstance(kWindowMarker).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << settings_.log("OstrellaControl");
    ASSERT_FALSE(control.wait(0ms).has_value()) << "OstrellaControl ended";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sendCommand(kWindowMarker, commandMessageBytes(""), 30s).ok());

  const std::string user = account(kPop3UserName);
  EXPECT_EQ(user, "alice/localhost:" + std::to_string(dovecot_.port()));
  EXPECT_EQ(account(kPop3Server), "127.0.0.1");
  EXPECT_EQ(accountPort(), proxyPort_) << "the account goes where the proxy really listens";

  const std::string proxied = "pop3://" + percentEncoded(user) + ":secret@127.0.0.1:" + std::to_string(proxyPort_);
  const std::string direct = "pop3://alice:secret@127.0.0.1:" + std::to_string(dovecot_.port());
  const auto spam = curl(proxied + "/1");
  const auto ham = curl(proxied + "/2");
  ASSERT_EQ(spam.status, 0) << spam.err << settings_.log("OstrellaControl");
  ASSERT_EQ(ham.status, 0) << ham.err;
  EXPECT_NE(spam.out.find("\r\nSubject: Cheap watches[Ostrella]\r\n"), std::string::npos) << spam.out;
  EXPECT_EQ(ham.out, curl(direct + "/2").out);
  EXPECT_EQ(testing::storedDword(settings::SpamFound), 1u);

  const auto kill = testing::runCommand({(testing::binDir() / "OstrellaControl").string(), "kill"});
  EXPECT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(control.wait(), 0);
  EXPECT_EQ(account(kPop3UserName), "alice");
  EXPECT_EQ(account(kPop3Server), "localhost");
  EXPECT_EQ(accountPort(), dovecot_.port());
  EXPECT_NE(curl(proxied + "/1").status, 0) << "the proxy ends with the control panel";
}

}  // namespace
}  // namespace ostrella::control
