// The reporting-service client as an automation object, the form in which
// the add-in hands it to clsUtilityOutlook: isItemSpam(list) returns a
// boolean; every other operation of the service is called by its name with
// text arguments and returns the service's answer text.
#pragma once

#include <memory>

#include "common/soap_client.h"
#include "platform/automation.h"

namespace ostrella::outlook {

inline constexpr std::string_view kGatewayClientProgId = "OstrellaUtilOutlook.GatewayClient";

// Wraps `client` (already initialised).
automation::ObjectRef makeGatewayClientObject(std::unique_ptr<SoapClient> client);

// A client made with makeGatewayClient (the user's proxy settings, the
// service address of the deployment).
Result<automation::ObjectRef> makeGatewayClientObject();

}  // namespace ostrella::outlook
