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

// Reads a proxy setting for setProxyInfo, whose trap catches the failure.
std::string readSetting(const Setting& s) {
  auto v = settings::getString(s);
  if (!v) throw std::runtime_error(v.error().message);
  return std::move(*v);
}

void setProperty(SoapClient& client, std::string_view name, std::string_view value) {
  if (auto st = client.ConnectorProperty(name, value); !st) throw std::runtime_error(st.error().message);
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
  try {
    // An absent or empty type means the default one.
    auto type = settings::getSettingOrDefault(settings::ProxyType);
    if (!type) throw std::runtime_error(type.error().message);
    if (*type == settings::ProxyType.whenAbsent) {
      setProperty(client, "ProxyServer", SoapClient::kCurrentUser);
      return;
    }
    std::string server = readSetting(settings::ProxyServer);
    std::string port = readSetting(settings::ProxyPort);
    setProperty(client, "ProxyServer", proxyServerAddress(server, port));
    setProperty(client, "ProxyUser", readSetting(settings::ProxyUser));
    setProperty(client, "ProxyPassword", resolveProxyPassword(readSetting(settings::ProxyPass)));
  } catch (const std::exception& e) {
    writeLog(programName() + ".main.setProxyInfo", e.what());
  }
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
