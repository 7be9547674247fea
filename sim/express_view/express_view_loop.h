// express-sim's event loop when it runs with --view: Qt's loop, with the
// control interface on standard input and the window system's messages
// watched by socket notifiers, so both keep working while the view shows.
#pragma once

#include "sim/express/express_console.h"
#include "sim/express/express_windows.h"

namespace ostrella::sim {

// Makes the QApplication, shows the view of `windows`, prints "ready" and
// answers `console` commands from standard input until "quit" or the end of
// input; returns the program's exit status. Call it on the thread that owns
// the windows. Without a display (DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM) it says so and returns 1.
int runWithView(int& argc, char** argv, ExpressWindows& windows, ExpressConsole& console);

}  // namespace ostrella::sim
