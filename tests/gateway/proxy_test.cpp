// The proxy settings against a real HTTP proxy: tinyproxy with basic
// authentication between the client and the reference gateway.
#include <gtest/gtest.h>

#include "common/gateway.h"
#include "common/settings.h"
#include "tests/gateway/peer_env.h"
#include "tests/support/gateway_server.h"
#include "tests/support/test_env.h"
#include "tests/support/tinyproxy.h"

namespace ostrella {
namespace {

class ProxyTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  testing::ProxyFreeEnvironment noProxy_;
  testing::GatewayServer gateway_;
  testing::Tinyproxy proxy_;
  testing::ScopedEnv address_{"OSTRELLA_GATEWAY", gateway_.wsdlUrl()};

  void storeCustom(std::string_view user, std::string_view password) {
    testing::store(settings::ProxyType, "CUSTOM");
    testing::store(settings::ProxyServer, "127.0.0.1");
    testing::store(settings::ProxyPort, std::to_string(proxy_.port()));
    testing::store(settings::ProxyUser, user);
    testing::store(settings::ProxyPass, password);
  }
  // The number of requests for the service that tinyproxy relayed.
  std::size_t relayed() const {
    std::string log = proxy_.logText();
    std::size_t n = 0;
    for (auto at = log.find("/gateway/optoutnotifier.asmx"); at != std::string::npos;
         at = log.find("/gateway/optoutnotifier.asmx", at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(ProxyTest, CustomProxyWithCredentials) {
  struct {
    std::string name, user, password;
    bool passes;
    std::string_view status;
  } cases[] = {
      {"right credentials", "proxyuser", "proxypass", true, ""},
      {"wrong password", "proxyuser", "nope", false, "HTTP status 401 fetching the service description"},
      {"no credentials", "", "", false, "HTTP status 407 fetching the service description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeCustom(c.user, c.password);
    const std::size_t before = relayed();
    // The description is fetched through the proxy too: a refusing proxy
    // fails the client's set-up, into the caller's trap.
    auto client = makeGatewayClient();
    ASSERT_EQ(client.ok(), c.passes) << (client.ok() ? "" : client.error().message);
    if (!c.passes) {
      EXPECT_NE(client.error().message.find(c.status), std::string::npos) << client.error().message;
      continue;
    }
    EXPECT_EQ((*client)->connectorProperty("ProxyServer"), proxy_.hostPort());
    auto r = (*client)->isItemSpam("'a.com'");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_GE(relayed(), before + 2) << proxy_.logText();
  }
}

TEST_F(ProxyTest, CustomProxyThatRefusesAfterSetUp) {
  storeCustom("proxyuser", "proxypass");
  auto client = makeGatewayClient();
  ASSERT_TRUE(client.ok()) << client.error().message;
  ASSERT_TRUE((*client)->ConnectorProperty("ProxyPassword", "nope").ok());
  // tinyproxy answers 401 and closes at once, often before the request body
  // is sent: the client sees the status or a reset, either an error.
  auto r = (*client)->isItemSpam("'a.com'");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("isItemSpam: ", 0), 0u) << r.error().message;
}

TEST_F(ProxyTest, CurrentUserTakesTheProxyFromTheEnvironment) {
  struct {
    std::string name, credentials;
    bool passes;
  } cases[] = {
      {"right credentials", "proxyuser:proxypass@", true},
      {"wrong credentials", "proxyuser:nope@", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("http_proxy", "http://" + c.credentials + proxy_.hostPort());
    const std::size_t before = relayed();
    // "ProxyType" is absent: "<CURRENT_USER>".
    auto client = makeGatewayClient();
    ASSERT_EQ(client.ok(), c.passes) << (client.ok() ? "" : client.error().message);
    if (!c.passes) {
      EXPECT_NE(client.error().message.find("HTTP status 401"), std::string::npos) << client.error().message;
      continue;
    }
    EXPECT_EQ((*client)->connectorProperty("ProxyServer"), "<CURRENT_USER>");
    auto r = (*client)->isItemSpam("'a.com'");
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The description and the call (and, first, curl's probe for the
    // proxy's authentication method).
    EXPECT_GE(relayed(), before + 2) << proxy_.logText();
    EXPECT_NE(proxy_.logText().find("POST http://127.0.0.1:" + std::to_string(gateway_.port())), std::string::npos);
  }
}

TEST_F(ProxyTest, DirectWhenTheEnvironmentNamesNoProxy) {
  auto client = makeGatewayClient();
  ASSERT_TRUE(client.ok()) << client.error().message;
  ASSERT_TRUE((*client)->isItemSpam("'a.com'").ok());
  EXPECT_EQ(relayed(), 0u) << proxy_.logText();
}

}  // namespace
}  // namespace ostrella
