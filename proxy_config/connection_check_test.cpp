// The connection test's rules: the properties taken from the window and the
// test call's list argument.
#include "proxy_config/connection_check.h"

#include <gtest/gtest.h>

#include "common/gateway.h"
#include "tests/support/test_env.h"

namespace ostrella::proxy_config {
namespace {

// The default case shows that the boxes are ignored. The custom cases show that the port joins
// after a colon only when its box is not empty, that an empty server still gives ":8080", and that
// nothing is trimmed or checked, so " proxy " and "80a" give " proxy :80a". In custom mode, user
// and password are always set, even when empty.
TEST(ConnectionCheck, PropertiesComeFromTheWindowAsTyped) {
  struct {
    const char* name;
    ProxyValues values;
    ConnectorProperties want;
  } cases[] = {
      {"default option ignores the boxes",
       {false, "proxy", "8080", "u", "p"},
       {{"ProxyServer", "<CURRENT_USER>"}}},
      {"server and port", {true, "proxy", "8080", "u", "p"},
       {{"ProxyServer", "proxy:8080"}, {"ProxyUser", "u"}, {"ProxyPassword", "p"}}},
      {"empty port: server alone", {true, "proxy", "", "", ""},
       {{"ProxyServer", "proxy"}, {"ProxyUser", ""}, {"ProxyPassword", ""}}},
      {"empty server, a port", {true, "", "8080", "", ""},
       {{"ProxyServer", ":8080"}, {"ProxyUser", ""}, {"ProxyPassword", ""}}},
      {"no trimming, no port check", {true, " proxy ", "80a", " u", "p "},
       {{"ProxyServer", " proxy :80a"}, {"ProxyUser", " u"}, {"ProxyPassword", "p "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testProperties(c.values), c.want);
  }
}

TEST(ConnectionCheck, QueriesTheWebSitesOwnDomain) {
  struct {
    const char* site;
    const char* want;
  } cases[] = {
      {"https://www.ostrella.example", "'ostrella.example'"},
      {"http://ostrella.example/", "'ostrella.example'"},
      {"https://www.ostrella.example:8443/path?q#f", "'ostrella.example'"},
      {"https://user@www.example.org", "'example.org'"},
      {"www.example.org", "'example.org'"},
      {"https://www.", "'www.'"},
      {"http://it's\"odd.example", "'itsodd.example'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    EXPECT_EQ(testQueryList(c.site), c.want);
  }
}

// ScopedEnv holds the variable only for its block. A set value is expected back without its
// trailing slash, and an empty one falls back to the default site.
TEST(ConnectionCheck, WebSiteComesFromTheEnvironment) {
  {
    testing::ScopedEnv site("OSTRELLA_WEBSITE", "https://www.partner.example/");
    EXPECT_EQ(webSite(), "https://www.partner.example");
  }
  testing::ScopedEnv none("OSTRELLA_WEBSITE", "");
  EXPECT_EQ(webSite(), "https://www.ostrella.example");
}

// Nothing is expected to answer on loopback port 1, so reading the description fails before
// isItemSpam runs, and the status must still carry a readable message.
TEST(ConnectionCheck, AnUnreachableDescriptionIsAnError) {
  auto st = runConnectionTest({true, "", "", "", ""}, "http://127.0.0.1:1/gateway/optoutnotifier.asmx?WSDL");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message.empty());
}

}  // namespace
}  // namespace ostrella::proxy_config
