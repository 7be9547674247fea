// OstrellaProxyConfig: edits how the suite reaches the reporting service.
//
// Usage: OstrellaProxyConfig [--screenshot FILE]
// --screenshot saves a picture of the window once it is shown and ends
// (for the documentation).
#include <QApplication>
#include <QTimer>
#include <cstring>

#include "common/settings.h"
#include "proxy_config/frm_proxy_config.h"

int main(int argc, char** argv) {
  QString screenshot;
  if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0) screenshot = QString::fromLocal8Bit(argv[2]);
  ostrella::startUp("OstrellaProxyConfig");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  ostrella::frmProxyConfig window;
  window.show();
  if (!screenshot.isEmpty()) {
    // Once the stored password is in its box.
    auto take = [&window, screenshot] {
      QTimer::singleShot(300, &window, [&window, screenshot] {
        window.grab().save(screenshot);
        QApplication::quit();
      });
    };
    if (window.busy())
      QObject::connect(&window, &ostrella::frmProxyConfig::idle, &window, take, Qt::SingleShotConnection);
    else
      take();
  }
  return app.exec();
}
