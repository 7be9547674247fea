// The gateway's client set-up: its address, the proxy settings applied to a
// client, the query list and the report text.
#include "common/gateway.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

using Strings = std::vector<std::string>;

// Unset and empty both fail gatewayAddress's env && *env test, so each of the first two blocks
// expects the built-in https address made from kGatewayHost and kGatewayPath.
TEST(GatewayAddressTest, EnvironmentOverridesTheDefault) {
  {
    testing::ScopedEnv env("OSTRELLA_GATEWAY", std::nullopt);
    EXPECT_EQ(gatewayAddress(), "https://gateway.ostrella.net/gateway/optoutnotifier.asmx?WSDL");
  }
  {
    testing::ScopedEnv env("OSTRELLA_GATEWAY", "");
    EXPECT_EQ(gatewayAddress(), "https://gateway.ostrella.net/gateway/optoutnotifier.asmx?WSDL");
  }
  // A value that is set is returned verbatim: it is not parsed, and kGatewayPath is not appended
  // to it.
  testing::ScopedEnv env("OSTRELLA_GATEWAY", "http://127.0.0.1:1/x?WSDL");
  EXPECT_EQ(gatewayAddress(), "http://127.0.0.1:1/x?WSDL");
}

TEST(QueryListTest, UsesAllButTheTrailingElementOfEachArray) {
  struct {
    std::string name;
    Strings addresses, domains;
    std::string want;
  } cases[] = {
      {"empty arrays", {}, {}, ""},
      {"single-element arrays", {"10.0.0.1"}, {"a.example"}, ""},
      {"addresses first", {"10.0.0.1", "10.0.0.2", ""}, {"a.example", ""}, "'10.0.0.1','10.0.0.2','a.example'"},
      {"domains only", {""}, {"a.example", "b.example", ""}, "'a.example','b.example'"},
      {"trailing element ignored whatever it holds", {"1.2.3.4", "5.6.7.8"}, {}, "'1.2.3.4'"},
      {"quotes removed", {"1.2.3.4", ""}, {"it's\"x\".example", ""}, "'1.2.3.4','itsx.example'"},
      {"empty sources kept", {"", "", ""}, {"", ""}, "'','',''"},
      {"only quotes", {"'\"'", ""}, {}, "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked case: inApostrophes drops all three quote characters of "'\"'", so the source
    // survives only as its wrapping "''"; empty sources are kept the same way.
    EXPECT_EQ(queryList(c.addresses, c.domains), c.want);
  }
}

// The ":" is added only when the port is not empty, so an empty server still gives ":8080", while
// an empty port gives the server alone.
TEST(ProxyServerAddressTest, ServerColonPort) {
  // The one rule for the stored settings (setProxyInfo) and the proxy
  // tool's typed values (its connection test).
  struct {
    std::string_view server, port, want;
  } cases[] = {
      {"proxy.example", "8080", "proxy.example:8080"},
      {"proxy.example", "", "proxy.example"},
      {"", "8080", ":8080"},
      {"", "", ""},
      {"10.0.0.1", "3128", "10.0.0.1:3128"},
      // Passed as stored: no trimming, no check, an IPv6 address unbracketed.
      {" proxy ", " 80", " proxy : 80"},
      {"::1", "3128", "::1:3128"},
      {"proxy.example", "x", "proxy.example:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + "|" + std::string(c.port));
    EXPECT_EQ(proxyServerAddress(c.server, c.port), c.want);
  }
}

// Header and body are copied byte for byte (their CRLF kept), while the marker lines use a bare
// "\n"; an empty member identifier is replaced by suite::kDefaultMemberId, which the second case
// expects to read "0256".
TEST(ReportTextTest, HeaderMarkerBody) {
  struct {
    std::string_view header, member, body, want;
  } cases[] = {
      {"Subject: x\r\nFrom: a@b", "1234", "body\r\n", "Subject: x\r\nFrom: a@b\n[MEMBERID:1234]\nbody\r\n"},
      {"H", "", "B", "H\n[MEMBERID:0256]\nB"},
      {"", "7", "", "\n[MEMBERID:7]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(reportText(c.header, c.member, c.body), c.want);
  }
}

class SetProxyInfoTest : public ::testing::Test {
 protected:
  // A fixed program name makes the log tag predictable, and TearDown clears the sink so that a
  // sink capturing a test's locals never outlives that test.
  void SetUp() override { internal::setProgramForTests("OstrellaExpressUtil"); }
  void TearDown() override { setLogSink(nullptr); }
  // An absent optional writes nothing, so the cases can tell an absent setting apart from an empty
  // one.
  void store(const Setting& s, std::optional<std::string> value) {
    if (value) testing::store(s, *value);
  }

  testing::TempDir dir_;
  // Members are constructed in declaration order, so dir_ exists before isolated_ takes its path,
  // and it is destroyed after isolated_.
  testing::IsolatedSettings isolated_{dir_.path()};
};

// The type is compared case-sensitively with ProxyType.whenAbsent; absent, empty and "DEFAULT"
// return early with only ProxyServer set, so user and password stay nullopt, while "default" takes
// the custom path; "CUSTOM port absent" shows absent strings read as empty.
TEST_F(SetProxyInfoTest, AppliesTheStoredSettingsAsStored) {
  using Opt = std::optional<std::string>;
  struct {
    std::string name;
    Opt type, server, port, user, pass;
    Opt wantServer, wantUser, wantPassword;
  } cases[] = {
      {"type absent", {}, "proxy", "8080", "u", "p", "<CURRENT_USER>", {}, {}},
      {"type empty", "", "proxy", "8080", "u", "p", "<CURRENT_USER>", {}, {}},
      {"DEFAULT", "DEFAULT", "proxy", "8080", "u", "p", "<CURRENT_USER>", {}, {}},
      {"default in lower case is not DEFAULT", "default", "proxy", "8080", "u", "p", "proxy:8080", "u", "p"},
      {"CUSTOM with port", "CUSTOM", "proxy", "8080", "u", "p", "proxy:8080", "u", "p"},
      {"CUSTOM without port", "CUSTOM", "proxy", "", "", "", "proxy", "", ""},
      {"CUSTOM port absent", "CUSTOM", "proxy", {}, {}, {}, "proxy", "", ""},
      {"empty server, port", "CUSTOM", "", "8080", "u", "p", ":8080", "u", "p"},
      {"values untrimmed, port unchecked", "CUSTOM", " proxy ", "80x", " u ", " p ", " proxy :80x", " u ", " p "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All five values are deleted before each case because the one isolated store keeps them
    // across iterations; the result is ignored since a value may already be missing.
    for (const Setting* s : {&settings::ProxyType, &settings::ProxyServer, &settings::ProxyPort,
                             &settings::ProxyUser, &settings::ProxyPass}) {
      (void)testing::userHive().deleteValue(s->key, s->name);
    }
    store(settings::ProxyType, c.type);
    store(settings::ProxyServer, c.server);
    store(settings::ProxyPort, c.port);
    store(settings::ProxyUser, c.user);
    store(settings::ProxyPass, c.pass);
    // A new client per case keeps properties from an earlier case out of the expectations.
    SoapClient client;
    setProxyInfo(client);
    EXPECT_EQ(client.connectorProperty("ProxyServer"), c.wantServer);
    EXPECT_EQ(client.connectorProperty("ProxyUser"), c.wantUser);
    EXPECT_EQ(client.connectorProperty("ProxyPassword"), c.wantPassword);
  }
}

// With the store unreadable, the expected outcome is a line tagged with the program name current
// at the call and no ProxyServer, meaning the steps stopped before the first ConnectorProperty.
TEST_F(SetProxyInfoTest, AnUnreadableStoreWritesTheProgramsTagAndKeepsWhatWasSet) {
  struct {
    std::string_view program;
  } cases[] = {{"OstrellaControl"}, {"OstrellaForOutlook"}, {"OstrellaExpressUtil"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    internal::setProgramForTests(c.program);
    std::vector<std::string> lines;
    setLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
    SoapClient client;
    {
      testing::BrokenSettings broken;
      setProxyInfo(client);
    }
    setLogSink(nullptr);
    bool tagged = false;
    for (const auto& line : lines) {
      // formatLogLine writes "<stamp>|<tag> | <message>", so the search includes both delimiters
      // around the tag, and a mere mention of the name in a message does not count.
      if (line.find("|" + std::string(c.program) + ".main.setProxyInfo | ") != std::string::npos) tagged = true;
    }
    EXPECT_TRUE(tagged) << (lines.empty() ? "no log line" : lines.front());
    EXPECT_EQ(client.connectorProperty("ProxyServer"), std::nullopt);
  }
}

}  // namespace
}  // namespace ostrella
