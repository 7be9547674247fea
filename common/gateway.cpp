// The gateway client set-up and the texts sent to the gateway.
#include "common/gateway.h"

#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "common/proxy_password.h"
#include "common/settings.h"
#include "common/suite.h"

namespace ostrella {

namespace {

std::mutex gOptionsMu;
GatewayClientOptions gOptions;

// setProxyInfo's steps; the first failure ends them, and setProxyInfo's
// trap writes it.
Status applyProxySettings(SoapClient& client) {
  auto type = settings::getSettingOrDefault(settings::ProxyType);  // absent or empty: the default type
  if (!type) return type.error();
  if (*type == settings::ProxyType.whenAbsent) return client.ConnectorProperty("ProxyServer", SoapClient::kCurrentUser);
  auto server = settings::getString(settings::ProxyServer);
  if (!server) return server.error();
  auto port = settings::getString(settings::ProxyPort);
  if (!port) return port.error();
  if (auto st = client.ConnectorProperty("ProxyServer", proxyServerAddress(*server, *port)); !st) return st;
  auto user = settings::getString(settings::ProxyUser);
  if (!user) return user.error();
  if (auto st = client.ConnectorProperty("ProxyUser", *user); !st) return st;
  auto pass = settings::getString(settings::ProxyPass);
  if (!pass) return pass.error();
  return client.ConnectorProperty("ProxyPassword", resolveProxyPassword(*pass));
}

std::string inApostrophes(std::string_view source) {
  std::string out = "'";
  for (char c : source) {
    if (c != '"' && c != '\'') out += c;
  }
  out += '\'';
  return out;
}

// Appends elements 0..n-2 of a parser array: its last element is the
// parser's trailing one and carries no finding.
void appendSources(std::string& list, const std::vector<std::string>& sources) {
  for (std::size_t i = 0; i + 1 < sources.size(); ++i) {
    if (!list.empty()) list += ',';
    list += inApostrophes(sources[i]);
  }
}

}  // namespace

std::string webSite() {
  std::string site = "https://www.ostrella.example";
  if (const char* env = std::getenv("OSTRELLA_WEBSITE"); env && *env) site = env;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

std::string gatewayAddress() {
  const char* env = std::getenv("OSTRELLA_GATEWAY");
  if (env && *env) return env;
  return "https://" + std::string(kGatewayHost) + std::string(kGatewayPath);
}

std::string proxyServerAddress(std::string_view server, std::string_view port) {
  std::string address(server);
  if (!port.empty()) address.append(":").append(port);
  return address;
}

void setProxyInfo(SoapClient& client) {
  if (auto st = applyProxySettings(client); !st) writeLog(programName() + ".main.setProxyInfo", st.error().message);
}

std::string queryList(const std::vector<std::string>& headerAddresses, const std::vector<std::string>& bodyDomains) {
  std::string list;
  appendSources(list, headerAddresses);
  appendSources(list, bodyDomains);
  return list;
}

std::string reportText(std::string_view header, std::string_view memberId, std::string_view body) {
  std::string text(header);
  text += "\n[MEMBERID:";
  text += memberId.empty() ? suite::kDefaultMemberId : memberId;
  text += "]\n";
  text += body;
  return text;
}

void setGatewayClientOptions(const GatewayClientOptions& options) {
  std::lock_guard lock(gOptionsMu);
  gOptions = options;
}

GatewayClientOptions gatewayClientOptions() {
  std::lock_guard lock(gOptionsMu);
  return gOptions;
}

Result<std::unique_ptr<SoapClient>> makeGatewayClient(const GatewayClientOptions& options) {
  auto client = std::make_unique<SoapClient>();
  client->setTimeouts(options.connectTimeout, options.totalTimeout);
  // The proxy settings go first so that the description, too, is fetched
  // through the user's proxy: set only afterwards, a user whose one way out
  // is the configured proxy would never get a working client.
  setProxyInfo(*client);
  if (auto st = client->MSSoapInit(gatewayAddress(), "", "", ""); !st) return st.error();
  return client;
}

}  // namespace ostrella
