// The control panel's process: Qt application, event loop and signals.
#include "control/control_app.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <functional>
#include <memory>

#include "control/desktop_view.h"
#include "control/single_instance_manager.h"

namespace ostrella::control {

namespace {

int gSignalPipe[2] = {-1, -1};

void onTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
}

bool hasDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(name); v && *v) return true;
  }
  return false;
}

// Log-off and shutdown end the program like any unload that is not "kill":
// the bridge is disabled and the accounts stay redirected for the next start.
void watchTerminationSignals(QCoreApplication& app, const std::function<void()>& end) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, end);
}

}  // namespace

int runControlPanel(int argc, char** argv) {
  // Before Qt takes its own options out of argv.
  const std::string command = commandFromArguments(argc, argv);
  // The bridge's proxy writes to sockets a mail client may have closed.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<ControlPanelView> view;
  if (hasDisplay()) {
    app = std::make_unique<QApplication>(argc, argv);
    view = std::make_unique<DesktopView>();
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
    view = std::make_unique<ControlPanelView>();  // no windows: the same work, nothing shown
  }

  EntryOutcome outcome = Main(command, *view);
  if (!outcome.panel) {
    if (outcome.noticeShown) return app->exec();
    return outcome.exitStatus;
  }
  ControlPanel& panel = *outcome.panel;
  if (panel.unloaded()) return 0;
  // Closing the main window only hides it; the program lives in the tray.
  if (auto* gui = qobject_cast<QGuiApplication*>(app.get())) gui->setQuitOnLastWindowClosed(false);

  // Commands from later starts arrive as queued calls (Main serves the
  // marker on a thread of its own); a "kill" among them ends the loop.
  watchTerminationSignals(*app, [&] {
    panel.unload();
    app->quit();
  });
  const int status = app->exec();
  panel.unload();
  return status;
}

}  // namespace ostrella::control
