// The control panel's entry procedure: become the single instance and start
// up, or hand the command line to the running instance and end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "control/control_panel.h"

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

// The entry procedure for `command`.
EntryOutcome Main(std::string_view command, ControlPanelView& view);

}  // namespace ostrella::control
