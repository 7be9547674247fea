// express-sim's Qt event loop for --view.
#include "sim/express_view/express_view_loop.h"

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <string>

#include "sim/express_view/express_view.h"

namespace ostrella::sim {

int runWithView(int& argc, char** argv, ExpressWindows& windows, ExpressConsole& console) {
  // Qt would abort without a display; say what is missing instead.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "express-sim: --view needs a display (DISPLAY or WAYLAND_DISPLAY), or QT_QPA_PLATFORM=offscreen\n");
    return 1;
  }
  QApplication app(argc, argv);
  ExpressView view(windows, [&windows] { windows.pump(); });
  view.resize(960, 600);
  view.show();
  auto pumpAndShow = [&] {
    windows.pump();
    view.refresh();
  };

  // Messages posted to the program's windows (by hooks, by other threads).
  QSocketNotifier messages(win::messageWaitFd(), QSocketNotifier::Read);
  QObject::connect(&messages, &QSocketNotifier::activated, &view, pumpAndShow);
  // As the headless loop wakes at least once a second, so does this one.
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &view, pumpAndShow);
  tick.start(1000);

  // The control interface: one command a line, answered as it completes.
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &view, [&] {
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    std::string answers = console.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    std::fwrite(answers.data(), 1, answers.size(), stdout);
    std::fflush(stdout);
    if (console.quitRequested()) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    pumpAndShow();
  });

  pumpAndShow();
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

}  // namespace ostrella::sim
