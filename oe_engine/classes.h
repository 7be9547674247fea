// Registration of the Outlook Express engine's classes in a process's class
// table, and where the engine server is found on the session bus.
#pragma once

#include <string_view>

#include "common/suite.h"
#include "platform/dbus_remoting.h"

namespace ostrella::oe {

inline constexpr std::string_view kUtilityOEProgId = suite::kUtilityOEProgId;
inline constexpr std::string_view kUtilityProgId = suite::kUtilityProgId;

// The engine server's bus name (the one its D-Bus .service file activates)
// and dispatch object.
const automation::dbus::ServiceAddress& engineServiceAddress();

// Registers "OstrellaExpressUtil.clsUtilityOE" and
// "OstrellaExpressUtil.clsUtility" for a client process: objects live in the
// engine server, reached over the session bus, or in this process when no
// bus answers (one log line per process says so, until the bus answers
// again).
void registerExpressUtilClasses();

// Registers the same two classes to run in this process: the engine server
// itself, tests and benchmarks.
void registerInProcessClasses();

namespace internal {
// Tests: lets the next fallback write its log line again.
void forgetFallbackNotice();
}  // namespace internal

}  // namespace ostrella::oe
