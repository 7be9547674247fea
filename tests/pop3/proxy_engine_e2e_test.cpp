// The whole road of a message: Dovecot, the proxy, the real engine in this
// process asking the reference reporting service, which flags a domain that
// was reported as spam.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/gateway.h"
#include "common/registry_layout.h"
#include "common/settings.h"
#include "common/soap_client.h"
#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "oe_engine/classes.h"
#include "platform/automation.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/gateway_server.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {
namespace {

// A reported message. Sent as the vote in the first test, it makes the reference service flag the
// domain that the first and third delivered messages link to.
constexpr std::string_view kReportedHeader =
    "Received: from mail.spam-shop.com ([81.2.69.160]) by mx.example.org\r\n"
    "From: offers@spam-shop.com\r\nTo: me@example.org\r\nSubject: Cheap\r\n";
constexpr std::string_view kReportedBody = "Buy now at http://www.spam-shop.com/buy\r\n";

// Members are built in declaration order and torn down in reverse. So the settings, environment
// and program folder exist before the gateway, Dovecot and the proxy start.
class ProxyEngineTest : public ::testing::Test {
 protected:
  ProxyEngineTest() {
    // The engine starts the spam alert from the program folder: a stub.
    std::filesystem::create_directories(dir_ / "programs");
    // The stub exits 0, so a spam alert started by the engine ends at once without a window.
    std::ofstream(dir_ / "programs" / "OstrellaSpamAlert") << "#!/bin/sh\nexit 0\n";
    ::chmod((dir_ / "programs" / "OstrellaSpamAlert").c_str(), 0700);
    // Registers the engine's in-process classes for the proxy to create. The destructor
    // unregisters the utility class.
    oe::registerInProcessClasses();
  }
  ~ProxyEngineTest() override { automation::unregisterClass(oe::kUtilityOEProgId); }

  // Every message through a fresh session; the bodies as the client got them.
  std::vector<std::string> fetch(std::uint16_t port, int count, bool viaProxy) {
    Pop3Client client(viaProxy ? proxy_->port() : port);
    // The greeting is discarded unchecked.
    client.readLine();
    EXPECT_TRUE(client.login(viaProxy ? "alice/127.0.0.1:" + std::to_string(port) : "alice", "secret"));
    std::vector<std::string> bodies;
    for (int i = 1; i <= count; ++i) {
      EXPECT_TRUE(client.command("RETR " + std::to_string(i)).starts_with("+OK"));
      bodies.push_back(client.readBody());
    }
    // The QUIT reply is not checked.
    client.command("QUIT");
    return bodies;
  }

  TempDir dir_;
  IsolatedSettings settings_{dir_.path()};
  ProxyFreeEnvironment noProxy_;
  ScopedEnv programs_{"OSTRELLA_PROGRAM_DIR", (dir_ / "programs").string()};
  GatewayServer gateway_;
  Pop3Server dovecot_;
  std::unique_ptr<oe::Pop3Proxy> proxy_ = startProxy();
};

TEST_F(ProxyEngineTest, AMessageNamingAReportedDomainArrivesTaggedOthersUntouched) {
  // The service address is set inside this test; its scope ends with the test.
  ScopedEnv service("OSTRELLA_GATEWAY", gateway_.wsdlUrl());
  {
    // The block ends the client before any delivery, so the vote is in place before the first
    // message is judged.
    auto client = makeGatewayClient();
    ASSERT_TRUE(client.ok()) << client.error().message;
    auto voted = (*client)->call("reportSpamByMemberID",
                                 {"me@example.org", reportText(kReportedHeader, "m-1", kReportedBody)});
    ASSERT_TRUE(voted.ok()) << voted.error().message;
  }
  dovecot_.deliver("From: deals@shop.example\r\nTo: me@example.org\r\nSubject: Deals\r\n\r\n"
                   "See http://www.spam-shop.com/today\r\n");
  dovecot_.deliver("From: ann@friends.example\r\nTo: me@example.org\r\nSubject: Lunch\r\n\r\n"
                   "Meet at http://www.good-cafe.com/\r\n");
  dovecot_.deliver("From: ann@friends.example\r\nTo: me@example.org\r\n\r\nNo subject, http://www.spam-shop.com/\r\n");
  // The direct fetch is the reference: Dovecot's bytes in dot-stuffed wire form.
  const auto direct = fetch(dovecot_.port(), 3, false);
  const auto proxied = fetch(dovecot_.port(), 3, true);
  // The proxied bytes must equal the direct ones unstuffed, tagged after the subject and stuffed
  // again. The tag is therefore the only change.
  EXPECT_EQ(proxied[0], oe::stuffMessage(tagSubject(oe::unstuffMessage(direct[0]))));
  EXPECT_NE(proxied[0].find("Subject: Deals[Ostrella]\r\n"), std::string::npos);
  // This message links only an unreported domain, so it must arrive byte for byte as Dovecot sent
  // it.
  EXPECT_EQ(proxied[1], direct[1]);
  // No subject field: judged all the same, and spam gets one.
  EXPECT_EQ(oe::unstuffMessage(proxied[2]), "From: ann@friends.example\r\nTo: me@example.org\r\nSubject: [Ostrella]\r\n"
                                            "\r\nNo subject, http://www.spam-shop.com/\r\n");
  // The first and third messages are spam, giving 2. All three were judged, giving 3.
  EXPECT_EQ(testing::storedDword(settings::SpamFound), 2u);
  EXPECT_EQ(testing::storedDword(settings::MessagesProcessed), 3u);
}

TEST_F(ProxyEngineTest, WithTheReportingServiceDownMessagesPassUnchanged) {
  // A free loopback port with nothing listening, so every call to the service fails. The message
  // must then pass unchanged and count as no spam.
  ScopedEnv service("OSTRELLA_GATEWAY",
                    "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/gateway/optoutnotifier.asmx?WSDL");
  dovecot_.deliver("From: deals@shop.example\r\nSubject: Deals\r\n\r\nSee http://www.spam-shop.com/today\r\n");
  const auto direct = fetch(dovecot_.port(), 1, false);
  EXPECT_EQ(fetch(dovecot_.port(), 1, true), direct);
  EXPECT_EQ(testing::storedDword(settings::SpamFound), 0u);
}

}  // namespace
}  // namespace ostrella::testing
