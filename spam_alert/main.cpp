// OstrellaSpamAlert: shows "<command line> Spam Found" in a panel that
// slides up from the bottom right of the screen and ends by itself.
//
// Usage: OstrellaSpamAlert [--trace] [--screenshot FILE] [TEXT...]
// The spam engines pass the number of new spam messages as TEXT. The two
// options are for tests and documentation: --trace prints each position as
// "x y width height" and "finished" at the end; --screenshot saves the
// bottom-right corner of the screen while the panel pauses at the top.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <string_view>

#include "spam_alert/frm_spam_alert.h"

int main(int argc, char** argv) {
  QString text;
  QString screenshot;
  bool trace = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--trace") {
      trace = true;
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = QString::fromLocal8Bit(argv[++i]);
    } else {
      break;
    }
  }
  // The rest is the text, joined as one command line.
  for (int first = i; i < argc; ++i) {
    if (i > first) text += QLatin1Char(' ');
    text += QString::fromLocal8Bit(argv[i]);
  }

  // Qt gets no arguments of ours: the text is shown unchanged even when it
  // looks like one of Qt's own options.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  // Without a screen there is nowhere to show the panel.
  if (!QGuiApplication::primaryScreen()) return 1;
  ostrella::frmSpamAlert alert(text);
  QObject::connect(&alert, &ostrella::frmSpamAlert::finished, &app, &QApplication::quit);
  if (trace) {
    QObject::connect(&alert, &ostrella::frmSpamAlert::moved, [](QRect g) {
      std::printf("%d %d %d %d\n", g.x(), g.y(), g.width(), g.height());
      std::fflush(stdout);
    });
    QObject::connect(&alert, &ostrella::frmSpamAlert::finished, [] {
      std::printf("finished\n");
      std::fflush(stdout);
    });
  }
  if (!screenshot.isEmpty()) {
    QObject::connect(&alert, &ostrella::frmSpamAlert::reachedTop, &alert, [&alert, screenshot] {
      // Give the window system a moment to paint the panel in its place.
      QTimer::singleShot(300, &alert, [&alert, screenshot] {
        const QRect area = QGuiApplication::primaryScreen()->geometry();
        const QRect corner(area.right() - 2 * alert.width(), area.bottom() - 3 * alert.height(),
                           2 * alert.width() + 1, 3 * alert.height() + 1);
        QGuiApplication::primaryScreen()
            ->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height())
            .save(screenshot);
      });
    });
  }
  alert.show();
  return app.exec();
}
