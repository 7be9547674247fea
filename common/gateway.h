// The reporting service (the gateway) as the suite's programs reach it: its
// address, a client set up with the user's proxy settings, and the two texts
// the spam engines send it (the query list and the report text).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/soap_client.h"
#include "platform/result.h"

namespace ostrella {

// The default service host; OSTRELLA_GATEWAY overrides the whole address.
inline constexpr std::string_view kGatewayHost = "gateway.ostrella.net";
inline constexpr std::string_view kGatewayPath = "/gateway/optoutnotifier.asmx?WSDL";

// Returns the address of the gateway's service description: $OSTRELLA_GATEWAY
// when set and not empty, else https://<kGatewayHost><kGatewayPath>.
std::string gatewayAddress();

// The service's web site, whose pages the suite opens: $OSTRELLA_WEBSITE when
// set and not empty, else https://www.ostrella.example; no trailing "/".
std::string webSite();

// Returns the connector's "ProxyServer" for a proxy host and port as stored
// or typed: "server:port", or the server alone when the port is empty.
// Values pass unchanged (no trimming, no check).
std::string proxyServerAddress(std::string_view server, std::string_view port);

// Applies the proxy settings of the settings store to `client`: "ProxyType"
// empty or "DEFAULT" sets only "ProxyServer" = "<CURRENT_USER>"; otherwise
// "ProxyServer" = proxyServerAddress(server, port), then "ProxyUser" and "ProxyPassword"
// (the "ProxyPass" setting, through resolveProxyPassword). Values pass as
// stored. A failure writes "<program>.main.setProxyInfo" to the log and
// leaves the properties already set.
void setProxyInfo(SoapClient& client);

// Returns the query list of one message: each source with '"' and '\''
// removed, wrapped in apostrophes, joined by ",". The arguments are the
// parser's arrays with their trailing element, which is not used: header
// addresses first, then body domains.
std::string queryList(const std::vector<std::string>& headerAddresses,
                      const std::vector<std::string>& bodyDomains);

// Returns `header` "\n[MEMBERID:" `memberId` "]\n" `body`; an empty member
// identifier is sent as the MemberID setting's default (suite::kDefaultMemberId).
std::string reportText(std::string_view header, std::string_view memberId, std::string_view body);

// How a gateway client waits for the service: the limit for connecting and
// the one for a whole request including its connection.
struct GatewayClientOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(30);
};

// Sets the options of this process's later gateway clients; a program sets
// them once at start-up, a test around the calls it makes. Thread-safe.
void setGatewayClientOptions(const GatewayClientOptions& options);

// Returns the options set by setGatewayClientOptions (the defaults before).
GatewayClientOptions gatewayClientOptions();

// Makes a gateway client: a new client with `options`' time-outs,
// setProxyInfo, then MSSoapInit(gatewayAddress()), so the description is
// fetched through the user's proxy too. A failed MSSoapInit is returned for
// the caller's error trap.
Result<std::unique_ptr<SoapClient>> makeGatewayClient(const GatewayClientOptions& options = gatewayClientOptions());

}  // namespace ostrella
