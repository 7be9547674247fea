// The proxy settings tool's connection test: the connector properties a
// client gets from the values on the window, and one service call made
// with them. Kept apart from the window so each rule is testable alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace ostrella::proxy_config {

// The values on the window, as typed.
struct ProxyValues {
  bool custom = false;  // "Use Custom Settings" selected
  std::string server;
  std::string port;
  std::string user;
  std::string password;
};

using ConnectorProperties = std::vector<std::pair<std::string, std::string>>;

// The connector properties, in the order they are set: the default option
// gives "ProxyServer" = "<CURRENT_USER>" only; the custom one gives
// "ProxyServer" = proxyServerAddress(server, port) (common/gateway.h: the
// port only when its box is not empty), the rule setProxyInfo applies to
// the saved values, then "ProxyUser" and "ProxyPassword". Values pass as typed.
ConnectorProperties testProperties(const ProxyValues& values);

// The test call's list argument: the web site's host without a leading
// "www.", in apostrophes ("'ostrella.example'").
std::string testQueryList(const std::string& site);

// Makes a client with `values`' properties, reads the service description
// at `wsdl` through them and calls isItemSpam with testQueryList(webSite()).
// Only success counts, not the answer; the error describes the failure.
Status runConnectionTest(const ProxyValues& values, const std::string& wsdl);

}  // namespace ostrella::proxy_config
