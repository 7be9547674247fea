// clsUtility: pages through the shell stand-in's opener, the control panel
// from the program folder.
#include "oe_engine/cls_utility.h"


#include "common/gateway.h"
#include "common/log.h"
#include "oe_engine/registry_calls.h"
#include "platform/shell.h"

namespace ostrella::oe {

namespace {

constexpr std::string_view kControlPanel = "OstrellaControl";

// The error trap of each member: a failure to hand the page or program on is
// written under the member's tag; nothing else is undone.
void logFailure(std::string_view tag, const Status& st) {
  if (!st) writeLog(tag, st.error().message);
}

}  // namespace


clsUtility::clsUtility() {
  using automation::Param;
  using automation::ParamType;
  using automation::Variant;
  addMember("showWebPage", {Param{ParamType::kString, true}}, [this](std::vector<Variant>& args) {
    showWebPage(args[0].asString());
    return Result<Variant>(Variant());
  });
  addMember("showHelp", {}, [this](std::vector<Variant>&) {
    showHelp();
    return Result<Variant>(Variant());
  });
  addMember("showConfigure", {}, [this](std::vector<Variant>&) {
    showConfigure();
    return Result<Variant>(Variant());
  });
  addMember("showStats", {}, [this](std::vector<Variant>&) {
    showStats();
    return Result<Variant>(Variant());
  });
  addMember("showSpamFolderCreatedMessage", {}, [this](std::vector<Variant>&) {
    showSpamFolderCreatedMessage();
    return Result<Variant>(Variant());
  });
}

void clsUtility::showWebPage(std::string& strPageName) {
  logFailure("OstrellaUtilOutlook.Utility.showWebPage", shell::openDocument(strPageName));
}

void clsUtility::showHelp() {
  // The partner pages are settings with built-in defaults, so a partner's
  // address can change without a new build.
  const std::string edition = getCustomVersionName();
  std::string page;
  if (edition == "BRWL") {
    page = getString(settings::SupportPageBRWL);
    if (page.empty()) page = settings::SupportPageBRWL.whenAbsent;
  } else if (edition == "TRN1") {
    page = getString(settings::SupportPageTRN1);
    if (page.empty()) page = settings::SupportPageTRN1.whenAbsent;
  } else {
    page = webSite() + "/support";
  }
  logFailure("OstrellaUtilOutlook.Utility.showHelp", shell::openDocument(page));
}

void clsUtility::showConfigure() {
  logFailure("OstrellaUtilOutlook.Utility.showConfigure", shell::startProgram(kControlPanel, {}));
}

void clsUtility::showStats() {
  const std::string page = webSite() + "/intel/unsubscribeStatsSettings.aspx?optoutid=" + getString(settings::MemberID);
  logFailure("clsUtility.showStats", shell::openDocument(page));
}

void clsUtility::showSpamFolderCreatedMessage() {
  debugTrace("Got folder creation message");
  logFailure("clsUtility.showSpamFolderCreatedMessage", shell::startProgram(kControlPanel, {"setupExpressRule"}));
  debugTrace("Shell Complete");
}

}  // namespace ostrella::oe
