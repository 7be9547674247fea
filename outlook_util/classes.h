// The classes of the Outlook side's mail-processing library in a process's
// class table.
#pragma once

namespace ostrella::outlook {

// Registers "OstrellaUtilOutlook.clsUtilityOutlook",
// "OstrellaUtilOutlook.clsUtility" (the engine's launcher with the Outlook
// side's policy), the reporting-service client object, and what they stand
// on: the mail store's classes and the thread host's cancel watcher.
void registerOutlookUtilClasses();

}  // namespace ostrella::outlook
