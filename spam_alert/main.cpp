// OstrellaSpamAlert: shows "<command line> Spam Found" in a panel that
// slides up from the bottom right of the screen and ends by itself.
//
// Usage: OstrellaSpamAlert [--trace] [--screenshot FILE] [TEXT...]
// The spam engines pass the number of new spam messages as TEXT. The two
// options are for tests and documentation: --trace prints each position as
// "x y width height", "text: TEXT" whenever the text changes (and at the
// start), "added" when the count went to the alert on screen, and
// "finished" at the end; --screenshot saves the bottom-right corner of the
// screen while the panel pauses at the top.
//
// One alert at a time: an alert whose text is a count, started while
// another one with a count shows, adds its count to that one's and ends
// (a lock and a command socket in the runtime folder, as the control panel
// uses to run once).
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/single_instance.h"
#include "spam_alert/frm_spam_alert.h"

namespace {

constexpr std::string_view kAlertLock = "OstrellaSpamAlert_MUTEX";
constexpr std::string_view kAlertMarker = "OstrellaSpamAlert_WINDOW";

// A count: digits only, as the engines pass it.
bool isCount(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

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

  // A count goes to the alert on screen when there is one. The first alert
  // holds the lock from before its window shows until it has ended;
  // between the lock and the socket (it starts, or it ends) the hand-over
  // is tried again, within a bound, after which this alert shows itself.
  const std::string own = text.toStdString();
  std::unique_ptr<ostrella::InstanceLock> lock;
  if (isCount(own)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (auto held = ostrella::InstanceLock::acquire(kAlertLock)) {
        lock = std::move(*held);
        break;
      }
      if (ostrella::sendCommand(kAlertMarker, own, std::chrono::seconds(2))) {
        if (trace) std::printf("added\n");
        return 0;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Qt gets no arguments of ours: the text is shown unchanged even when it
  // looks like one of Qt's own options.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  // Without a screen there is nowhere to show the panel.
  if (!QGuiApplication::primaryScreen()) return 1;
  ostrella::frmSpamAlert alert(text);

  // Counts of later alerts: taken on the listener's thread, added on this
  // one. The sum waits in `added` so that none is lost when the panel ends
  // just as one arrives: ending stops the listener first and then looks.
  std::atomic<qint64> added{0};
  std::unique_ptr<ostrella::CommandListener> listener;
  auto applyAdded = [&] {
    if (const qint64 more = added.exchange(0); more > 0) alert.addCount(more);
  };
  auto startListening = [&] {
    auto made = ostrella::CommandListener::listen(kAlertMarker);
    if (!made) return;
    listener = std::move(*made);
    const auto served = listener->serve([&](ostrella::IncomingCommand command) {
      const std::string& bytes = command.bytes();
      if (!isCount(bytes)) return;
      added += std::stoll(bytes);
      QMetaObject::invokeMethod(&alert, applyAdded, Qt::QueuedConnection);
    });
    if (!served) listener.reset();
  };
  if (lock) startListening();
  QObject::connect(&alert, &ostrella::frmSpamAlert::finished, &app, [&] {
    listener.reset();  // no count arrives after this
    if (added.load() > 0) {
      applyAdded();  // back up with the sum
      startListening();
      return;
    }
    app.quit();
  });
  if (trace) {
    std::printf("text: %s\n", alert.lblAlertText->text().toLocal8Bit().constData());
    QObject::connect(&alert, &ostrella::frmSpamAlert::textChanged, [](const QString& t) {
      std::printf("text: %s\n", t.toLocal8Bit().constData());
      std::fflush(stdout);
    });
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
