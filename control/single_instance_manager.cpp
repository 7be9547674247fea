// The entry procedure: the single-instance test and the command hand-over.
#include "control/single_instance_manager.h"

#include <exception>

#include "common/log.h"
#include "control/express_accounts.h"
#include "control/express_rule.h"

namespace ostrella::control {

namespace {

constexpr std::string_view kTag = "OstrellaControl.Main";

EntryOutcome runFirstInstance(std::string_view command, std::unique_ptr<InstanceLock> mutex, ControlPanelView& view) {
  debugTrace("NO INSTANCE RUNNING");
  if (command == kKillCommand) {
    debugTrace("GOT KILL COMMAND");
    restoreExpressAccounts();
    return {};
  }
  // The marker is set when the main window loads, before the start-up
  // actions; a later start that finds it meanwhile waits for its answer
  // until the event loop serves it.
  auto marker = CommandListener::listen(kWindowMarker);
  if (!marker) writeLog(kTag, marker.error().message);
  EntryOutcome outcome;
  outcome.panel = std::make_unique<ControlPanel>(std::move(mutex), marker ? std::move(*marker) : nullptr, view);
  outcome.panel->runStartupActions();
  return outcome;
}

EntryOutcome runLaterInstance(std::string_view command, ControlPanelView& view) {
  debugTrace("LOOKING FOR INSTANCE");
  debugTrace("EnumWindowsProc");
  const bool found = findInstance(kWindowMarker).ok();
  debugTrace("DONE ENUM");
  debugTrace("COMMAND: " + std::string(command));
  if (!found) return {};  // the first instance is still starting: the command is lost

  debugTrace("TRYING TO RESTORE");
  EntryOutcome outcome;
  if (command == kSetupRuleCommand) {
    outcome.noticeShown = view.showSpamFolderCreated();
    setupExpressRule();
    debugTrace("SETTING UP EXPRESS RULE");
  }
  // The window restore of other commands happens in the running instance
  // when the message arrives, so the message always goes, even when empty.
  [[maybe_unused]] Status sent = sendCommand(kWindowMarker, commandMessageBytes(command), kCommandTimeout);
  debugTrace("RESTORE COMPLETE");
  return outcome;
}

}  // namespace

std::string commandFromArguments(int argc, const char* const* argv) {
  std::string command;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command += ' ';
    command += argv[i];
  }
  return command;
}

EntryOutcome Main(std::string_view command, ControlPanelView& view) {
  try {
    auto mutex = InstanceLock::acquire(kInstanceMutex);
    if (mutex) return runFirstInstance(command, std::move(*mutex), view);
    if (mutex.error().code == Error::Code::kBusy) return runLaterInstance(command, view);
    writeLog(kTag, mutex.error().message);
    EntryOutcome failed;
    failed.exitStatus = 1;
    return failed;
  } catch (const std::exception& e) {
    writeLog(kTag, e.what());
    EntryOutcome failed;
    failed.exitStatus = 1;
    return failed;
  }
}

}  // namespace ostrella::control
