// Registration of the Outlook Express engine's classes in a process's class
// table.
#pragma once

namespace ostrella::oe {

// Registers "OstrellaExpressUtil.clsUtilityOE" and
// "OstrellaExpressUtil.clsUtility" for a client process: objects live in the
// engine server, reached over the session bus, or in this process when no
// bus answers.
void registerExpressUtilClasses();

}  // namespace ostrella::oe
