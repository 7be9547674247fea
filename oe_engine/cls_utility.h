// clsUtility of OstrellaExpressUtil: opens the service's web pages and starts
// the control panel for callers that cannot easily do so themselves. Every
// member returns as soon as the page or program has been handed on.
#pragma once

#include <string>
#include <string_view>

#include "platform/automation.h"

namespace ostrella::oe {

// What differs between the launcher's two homes: the engine's class and
// the Outlook side's library's class of the same name.
struct UtilityPolicy {
  std::string_view showStatsTag;     // the error tag of showStats
  bool hasFolderCreatedMember;       // showSpamFolderCreatedMessage exists
  bool traceLifetime;                // "Init" when made, "Terminate" at its end
  static const UtilityPolicy& expressSide();
  static const UtilityPolicy& outlookSide();
};

class clsUtility : public automation::Dispatch {
 public:
  explicit clsUtility(const UtilityPolicy& policy = UtilityPolicy::expressSide());
  ~clsUtility() override;

  // Opens `strPageName` (an address or a file) unchanged.
  void showWebPage(std::string& strPageName);
  // Opens the support page of the user's edition.
  void showHelp();
  // Starts the control panel.
  void showConfigure();
  // Opens the member's statistics page.
  void showStats();
  // Starts the control panel with "setupExpressRule", once the bridge has
  // made the Spam folder.
  void showSpamFolderCreatedMessage();

 private:
  const UtilityPolicy& policy_;
};


}  // namespace ostrella::oe
