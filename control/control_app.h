// The control panel as a Qt application: a widget application when a
// display is there, a core application (no window, same work) otherwise.
#pragma once

namespace ostrella::control {

// Runs OstrellaControl with the process's arguments; returns its exit status.
// The first instance lives until "kill" or a termination signal (log-off).
int runControlPanel(int argc, char** argv);

}  // namespace ostrella::control
