// The running control panel: start-up actions and commands.
#include "control/control_panel.h"

#include <exception>
#include <vector>

#include "common/gateway.h"
#include "common/lists.h"
#include "common/log.h"
#include "common/suite.h"
#include "control/registry_calls.h"
#include "control/express_accounts.h"
#include "control/express_rule.h"
#include "platform/automation.h"

namespace ostrella::control {

namespace {

// The partner's tutorial lies beside its support page, so the one setting
// that moves the partner's pages moves both.
std::string partnerTutorialPage() {
  std::string page = getSettingOrDefault(settings::SupportPageBRWL);
  if (page.back() != '/') page += '/';
  return page + "tutorial.htm";
}

// Opens the page through the engine's clsUtility, created for this one call.
Status showWebPage(const std::string& address) {
  auto utility = automation::createObject(suite::kUtilityProgId);
  if (!utility) return utility.error();
  std::vector<automation::Variant> args{address};
  auto done = (*utility)->invoke("showWebPage", args);
  if (!done) return done.error();
  return {};
}

}  // namespace

std::string proxyNotListeningNotice(std::string_view reason) {
  return "Ostrella cannot filter your mail: its mail filter could not start (" + std::string(reason) +
         ").\n\nYour Outlook Express accounts were set back to reach their mail servers directly, so mail "
         "arrives without spam tags. Close the program that uses the filter's port and start Ostrella again.";
}

std::string tutorialPageAddress(std::string_view edition) {
  if (edition == suite::kEditionBRWL) return partnerTutorialPage();
  if (edition == suite::kEditionTRN1) return webSite() + "/support/tutorial2.htm";
  return webSite() + "/support/tutorial.htm";
}

ControlPanel::ControlPanel(std::unique_ptr<InstanceLock> mutex, std::unique_ptr<CommandListener> marker,
                           ControlPanelView& view)
    : mutex_(std::move(mutex)), marker_(std::move(marker)), view_(view) {}

ControlPanel::~ControlPanel() = default;

void ControlPanel::runStartupActions() {
  constexpr std::string_view kTag = "OstrellaControl.frmMain.runStartUpActions";
  try {
    cleanseSafeListAndBlockedList();
    // The bridge first: the accounts go where its proxy really listens, and
    // nowhere when it does not (the port may be another user's, who would
    // then receive the mail program's passwords).
    addin_ = std::make_unique<OEAddInClass>();
    addin_->Enable();
    if (auto where = addin_->listenAddress(); !where) {
      restoreExpressAccounts();
      writeLog("OstrellaControl.frmMain.checkProxy",
               "the POP3 proxy does not listen (" + where.error().message + "): the accounts were restored");
      view_.showNotice("Ostrella", proxyNotListeningNotice(where.error().message));
    } else if (getString(settings::DisableProxySetup) != "True") {
      redirectExpressAccounts(*where);
    }
    setupExpressRule();
    if (getString(settings::ViewedTutorial) != "True") {
      if (Status shown = showWebPage(tutorialPageAddress(getCustomVersionName())); !shown) {
        writeLog(kTag, shown.error().message);
        return;
      }
      if (Status saved = settings::saveString(settings::ViewedTutorial, "True"); !saved) {
        writeLog(kTag, saved.error().message);
        return;
      }
    }
  } catch (const std::exception& e) {
    writeLog(kTag, e.what());
  }
}

void ControlPanel::ParseCommand(std::string_view command) {
  try {
    if (command == kKillCommand) {
      restoreExpressAccounts();
      unload();
    }
  } catch (const std::exception& e) {
    writeLog("OstrellaControl.frmMain.ParseCommand", e.what());
  }
}

void ControlPanel::receiveCommandMessage(std::string_view bytes) {
  try {
    if (bytes.empty()) return;
    // A later start cannot reach this process's windows; it asks through the
    // message, and every command but "setupExpressRule" brings the window
    // forward, as the later start's own restore would.
    if (bytes != kSetupRuleCommand) view_.restoreWindow();
    ParseCommand(bytes);
  } catch (const std::exception& e) {
    writeLog("OstrellaControl.frmMain.ISubclass_WindowProc", e.what());
  }
}

void ControlPanel::unload() {
  if (unloaded_) return;
  unloaded_ = true;
  view_.unload();
  if (addin_) {
    addin_->Disable();
    addin_.reset();
  }
  // The marker goes before the mutex: a new instance may start as soon as
  // the mutex is free, and must find neither our marker nor our proxy.
  marker_.reset();
  mutex_.reset();
}

}  // namespace ostrella::control
