// clsUtility: pages through the process's launcher's opener, the control
// panel from the program folder.
#include "oe_engine/cls_utility.h"

#include "common/gateway.h"
#include "common/log.h"
#include "common/suite.h"
#include "oe_engine/classes.h"
#include "oe_engine/registry_calls.h"
#include "platform/launcher.h"

namespace ostrella::oe {

namespace {

// The error trap of each member: a failure to hand the page or program on is
// written under the member's tag; nothing else is undone.
void logFailure(std::string_view tag, const Status& st) {
  // A successful status writes nothing, and a failed one is only logged, so every member returns
  // normally and its caller never learns whether the page or program was handed on.
  if (!st) writeLog(tag, st.error().message);
}

}  // namespace

// The engine's own class: showStats errors go under "clsUtility.showStats",
// showSpamFolderCreatedMessage is offered, and creation and destruction are not traced.
const UtilityPolicy& UtilityPolicy::expressSide() {
  static const UtilityPolicy policy{"clsUtility.showStats", true, false};
  return policy;
}

// The same class as the Outlook side uses it: its own showStats tag, no folder-created member, and
// "Init"/"Terminate" traced; the function-local static lives for the whole process, which the held
// reference policy_ needs.
const UtilityPolicy& UtilityPolicy::outlookSide() {
  static const UtilityPolicy policy{"OstrellaUtilOutlook.Utility.showStats", false, true};
  return policy;
}

clsUtility::~clsUtility() {
  if (policy_.traceLifetime) debugTrace("Terminate");
}

clsUtility::clsUtility(const UtilityPolicy& policy) : policy_(policy) {
  if (policy_.traceLifetime) debugTrace("Init");
  using automation::Param;
  using automation::ParamType;
  using automation::Variant;
  // The handler hands showWebPage the argument's own string through mutableString rather than a
  // copy.
  addMember("showWebPage", {Param{ParamType::kString, true}}, [this](std::vector<Variant>& args) {
    showWebPage(args[0].mutableString());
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
  // Only a policy with hasFolderCreatedMember gets this member, so on the Outlook side a caller
  // asking for it finds no such name.
  if (policy_.hasFolderCreatedMember)
    addMember("showSpamFolderCreatedMessage", {}, [this](std::vector<Variant>&) {
      showSpamFolderCreatedMessage();
      return Result<Variant>(Variant());
    });
}

void clsUtility::showWebPage(std::string& strPageName) {
  logFailure("OstrellaUtilOutlook.Utility.showWebPage", shell::processLauncher()->openDocument(strPageName));
}

void clsUtility::showHelp() {
  // The partner pages are settings with built-in defaults, so a partner's
  // address can change without a new build.
  const std::string edition = getCustomVersionName();
  std::string page;
  // Only the two named editions read a setting; every other edition, including an unknown one,
  // falls back to "/support" under webSite().
  if (edition == suite::kEditionBRWL) {
    page = getSettingOrDefault(settings::SupportPageBRWL);
  } else if (edition == suite::kEditionTRN1) {
    page = getSettingOrDefault(settings::SupportPageTRN1);
  } else {
    page = webSite() + "/support";
  }
  logFailure("OstrellaUtilOutlook.Utility.showHelp", shell::processLauncher()->openDocument(page));
}

void clsUtility::showConfigure() {
  // Starts the control panel with no arguments, unlike showSpamFolderCreatedMessage, which passes
  // the setup-rule command.
  logFailure("OstrellaUtilOutlook.Utility.showConfigure", shell::processLauncher()->startProgram(suite::kControlProgram, {}));
}

void clsUtility::showStats() {
  // MemberID is appended as stored: a MemberID of "42" ends the address with "?optoutid=42".
  const std::string page = webSite() + "/intel/unsubscribeStatsSettings.aspx?optoutid=" + getString(settings::MemberID);
  logFailure(policy_.showStatsTag, shell::processLauncher()->openDocument(page));
}

void clsUtility::showSpamFolderCreatedMessage() {
  // These traces are written whatever the policy says, unlike the lifetime traces in the
  // constructor and destructor.
  debugTrace("Got folder creation message");
  logFailure("clsUtility.showSpamFolderCreatedMessage", shell::processLauncher()->startProgram(suite::kControlProgram, {std::string(suite::kSetupRuleCommand)}));
  debugTrace("Shell Complete");
}

}  // namespace ostrella::oe
