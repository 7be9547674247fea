// The reporting-service check of the main window.
#include "control/service_check.h"

#include <algorithm>
#include <string_view>

#include "common/gateway.h"
#include "common/soap_client.h"

namespace ostrella::control {

std::string serviceCheckQuery() {
  const std::string site = webSite();
  std::string_view host = site;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of(":/?#"));
  std::string query = "'";
  for (char c : host)
    if (c != '\'' && c != '"') query += c;  // the query form has no quotes inside
  return query + "'";
}

Status checkReportingService() {
  // A status line need not wait as long as a spam check: capped, so the
  // window's end (which waits for the check) is never held up for long.
  GatewayClientOptions options = gatewayClientOptions();
  options.connectTimeout = std::min(options.connectTimeout, kServiceCheckConnectLimit);
  options.totalTimeout = std::min(options.totalTimeout, kServiceCheckTotalLimit);
  auto client = makeGatewayClient(options);
  if (!client) return client.error();
  auto answer = (*client)->isItemSpam(serviceCheckQuery());
  if (!answer) return answer.error();
  return {};
}

}  // namespace ostrella::control
