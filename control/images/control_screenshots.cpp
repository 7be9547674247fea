// Saves the main window on each of its three pages, for the documentation
// (scripts/screenshots.sh runs it under Xvfb with a prepared hive).
//
// Usage: control_screenshots OUTPUT_PREFIX [PAGE...]
// Writes OUTPUT_PREFIX_configure.png, _safelist.png and _blocked.png (or only
// the PAGEs named: configure, safelist, blocked) once the window shows the
// reporting service's answer.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "common/settings.h"
#include "control/main_window.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: control_screenshots OUTPUT_PREFIX [PAGE...]\n");
    return 2;
  }
  ostrella::startUp("OstrellaControl");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  const QString prefix = QString::fromLocal8Bit(argv[1]);
  QStringList pages;
  for (int i = 2; i < argc; ++i) pages << QString::fromLocal8Bit(argv[i]);
  if (pages.isEmpty()) pages = {"configure", "safelist", "blocked"};

  ostrella::control::frmMain w;
  int status = 0;
  auto shoot = [&] {
    for (const QString& page : pages) {
      if (page == "safelist") w.imgSafeList_Click();
      else if (page == "blocked") w.imgBlocked_Click();
      else w.loadConfigForm();
      QApplication::processEvents();
      if (!w.grab().save(prefix + "_" + page + ".png")) status = 1;
    }
    app.quit();
  };
  QObject::connect(&w, &ostrella::control::frmMain::serviceChecked, &app,
                   [&] { QTimer::singleShot(200, &app, shoot); });
  w.show();
  app.exec();
  return status;
}
