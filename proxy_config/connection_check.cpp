// The connection test of the proxy settings tool.
#include "proxy_config/connection_check.h"

#include <string_view>

#include "common/gateway.h"
#include "common/soap_client.h"

namespace ostrella::proxy_config {

ConnectorProperties testProperties(const ProxyValues& values) {
  if (!values.custom) return {{"ProxyServer", std::string(SoapClient::kCurrentUser)}};
  return {
      {"ProxyServer", proxyServerAddress(values.server, values.port)},
      {"ProxyUser", values.user},
      {"ProxyPassword", values.password},
  };
}

std::string testQueryList(const std::string& site) {
  std::string_view host = site;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  if (host.size() > 4 && (host.substr(0, 4) == "www." || host.substr(0, 4) == "WWW.")) host.remove_prefix(4);
  std::string list = "'";
  for (char c : host) {
    // The list form drops quotes from every source.
    if (c != '\'' && c != '"') list += c;
  }
  return list + "'";
}

Status runConnectionTest(const ProxyValues& values, const std::string& wsdl) {
  SoapClient client;
  // The properties go on before the description is read, so the whole test,
  // its first request included, goes the way the window says.
  for (const auto& [name, value] : testProperties(values)) {
    if (auto st = client.ConnectorProperty(name, value); !st) return st;
  }
  if (auto st = client.MSSoapInit(wsdl, "", "", ""); !st) return st;
  auto answer = client.isItemSpam(testQueryList(webSite()));
  if (!answer) return answer.error();
  return {};
}

}  // namespace ostrella::proxy_config
