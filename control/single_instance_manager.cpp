// The entry procedure: the single-instance test and the command hand-over.
#include "control/single_instance_manager.h"

#include <QCoreApplication>
#include <QMetaObject>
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
  std::unique_ptr<CommandListener> marker;
  if (auto listening = CommandListener::listen(kWindowMarker)) {
    marker = std::move(*listening);
  } else {
    writeLog(kTag, listening.error().message);
  }
  // Commands are dispatched in the event loop, which runs once the panel
  // below exists; the panel is reached through this holder since serving
  // starts before it is made.
  auto target = std::make_shared<ControlPanel*>(nullptr);
  if (marker) {
    // Dispatched on the Qt thread like a window message, so ParseCommand
    // never runs beside other user-interface code; the socket work stays off
    // that thread, where a silent sender would freeze the window.
    auto dispatch = [target](std::string_view bytes) {
      ControlPanel* panel = *target;
      if (!panel || panel->unloaded()) return;  // after "kill" no window takes messages
      panel->receiveCommandMessage(bytes);
      if (panel->unloaded()) QCoreApplication::quit();
    };
    QCoreApplication* app = QCoreApplication::instance();
    Status served = app ? handCommandsTo(*app, *marker, std::move(dispatch))
                        : Status(makeError(Error::Code::kFailed, "no Qt application to take commands"));
    if (!served) {
      // A marker nobody serves would keep later starts waiting for nothing.
      writeLog(kTag, served.error().message);
      marker.reset();
    }
  }
  view.loadMainWindow();
  EntryOutcome outcome;
  outcome.panel = std::make_unique<ControlPanel>(std::move(mutex), std::move(marker), view);
  *target = outcome.panel.get();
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

Status handCommandsTo(QObject& context, CommandListener& marker, CommandDispatch dispatch,
                      std::chrono::milliseconds readTimeout) {
  return marker.serve(
      [&context, dispatch = std::move(dispatch)](IncomingCommand command) {
        // Shared: a queued functor is copied, an IncomingCommand cannot be.
        auto queued = std::make_shared<IncomingCommand>(std::move(command));
        QMetaObject::invokeMethod(
            &context,
            [dispatch, queued] {
              dispatch(queued->bytes());
              // After handling, so a "kill" sender returns once the accounts
              // are restored and the bridge is off.
              queued->acknowledge();
            },
            Qt::QueuedConnection);
      },
      readTimeout);
}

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
