// clsUtility of OstrellaExpressUtil: opens the service's web pages and starts
// the control panel for callers that cannot easily do so themselves. Every
// member returns as soon as the page or program has been handed on.
#pragma once

#include <string>

#include "platform/automation.h"

namespace ostrella::oe {

class clsUtility : public automation::Dispatch {
 public:
  clsUtility();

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
};


}  // namespace ostrella::oe
