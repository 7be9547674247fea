// The control panel's entry procedure: become the single instance and start
// up, or hand the command line to the running instance and end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control/control_panel.h"

class QObject;

namespace ostrella::control {

// The command: the arguments after the program name joined by single
// spaces, as the command-line text would read ("kill now" is not "kill").
std::string commandFromArguments(int argc, const char* const* argv);

// What the process does once the entry procedure returns.
struct EntryOutcome {
  // The running first instance, or null when the process ends now.
  std::unique_ptr<ControlPanel> panel;
  // A later start showing the Spam-folder notice lives until it is closed.
  bool noticeShown = false;
  int exitStatus = 0;
};

// The entry procedure for `command`. A first instance takes commands from
// later starts on a thread of its own and runs them on the thread of the
// Qt application, which must exist.
EntryOutcome Main(std::string_view command, ControlPanelView& view);

// Runs each command as the message's bytes.
using CommandDispatch = std::function<void(std::string_view bytes)>;

// Serves `marker` on its own thread (each sender read with `readTimeout`)
// and runs `dispatch` for each complete command on the thread of `context`,
// in the order the commands complete, acknowledging each once `dispatch`
// returns. Attention: `context` must outlive the marker; a command queued
// when `context` goes is dropped.
Status handCommandsTo(QObject& context, CommandListener& marker, CommandDispatch dispatch,
                      std::chrono::milliseconds readTimeout = kCommandReadTimeout);

}  // namespace ostrella::control
