// The spam alert window offscreen: its text, controls, window style, place
// and every tick of its movement; two alert processes with texts started
// close together, which must take the same place and each end by itself;
// and alerts with counts, which add up in one window.
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spam_alert/alert_motion.h"
#include "spam_alert/frm_spam_alert.h"
#include "tests/support/test_env.h"
#include "widgets/cls_style.h"

using ostrella::frmSpamAlert;
namespace alert = ostrella::alert;

class SpamAlertWindowTest : public QObject {
  Q_OBJECT

 private:
  static QRect screen() { return QGuiApplication::primaryScreen()->geometry(); }

  // Where the window must stand for a frame of the movement.
  static QPoint placeFor(const frmSpamAlert& w, const alert::Frame& f) {
    return {screen().x() + screen().width() - w.width(),
            screen().y() + alert::twipsToPixels(f.top, w.dotsPerInch())};
  }

 private slots:
  void showsTheCommandLineBeforeSpamFound_data() {
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("text");
    QTest::newRow("count") << "3" << "3 Spam Found";
    QTest::newRow("empty") << "" << " Spam Found";
    QTest::newRow("words") << "many more" << "many more Spam Found";
    QTest::newRow("markup stays text") << "<b>7</b>" << "<b>7</b> Spam Found";
  }
  void showsTheCommandLineBeforeSpamFound() {
    QFETCH(QString, commandLine);
    QFETCH(QString, text);
    frmSpamAlert w(commandLine);
    QCOMPARE(w.lblAlertText->text(), text);
    QCOMPARE(w.lblAlertText->textFormat(), Qt::PlainText);
  }

  void hasTheDesignedControls() {
    frmSpamAlert w(QStringLiteral("1"));
    QCOMPARE(w.objectName(), QStringLiteral("frmSpamAlert"));
    for (const char* name : {"Picture1", "Line1", "Line2", "Line3", "lblAlertText", "Timer1"}) {
      QVERIFY2(w.findChild<QObject*>(QLatin1String(name)) != nullptr, name);
    }
    QVERIFY(!w.Picture1->pixmap().isNull());
    QCOMPARE(w.Timer1->interval(), 500);
    // Tahoma, or a sans-serif face in its place.
    const QString family = QFontInfo(w.lblAlertText->font()).family();
    QVERIFY2(family == "Tahoma" || family.contains("Sans"), qPrintable(family));
  }

  void isTopmostWithoutTaskbarEntryOrFocus() {
    frmSpamAlert w(QStringLiteral("1"));
    ostrella::clsStyle style;
    style.setClient(&w);
    QVERIFY(style.TopMost());
    QVERIFY(style.ToolWindow());
    QVERIFY(style.NoActivate());
    QVERIFY(!style.Titlebar());
    QVERIFY(!style.Sizable());
    QVERIFY(w.testAttribute(Qt::WA_TransparentForMouseEvents));
  }

  void startsBelowTheScreenFlushRight() {
    frmSpamAlert w(QStringLiteral("2"));
    QCOMPARE(w.screenHeightTwips(), alert::pixelsToTwips(screen().height(), w.dotsPerInch()));
    QCOMPARE(w.height(), alert::twipsToPixels(frmSpamAlert::kHeightTwips, w.dotsPerInch()));
    QCOMPARE(w.frame().top, w.screenHeightTwips() + 10);
    QCOMPARE(w.pos(), placeFor(w, w.frame()));
    QCOMPARE(w.x() + w.width(), screen().x() + screen().width());
    QVERIFY(w.y() >= screen().y() + screen().height());
  }

  // Every tick, driven by hand: the window follows the movement, the timer
  // gets each designed interval, and the last tick closes the window.
  void followsTheMovementTickByTick() {
    frmSpamAlert w(QStringLiteral("5"));
    QSignalSpy finished(&w, &frmSpamAlert::finished);
    QSignalSpy top(&w, &frmSpamAlert::reachedTop);
    w.show();
    QVERIFY(w.Timer1->isActive());
    const int h = w.screenHeightTwips();
    const int k = alert::risingTicks(frmSpamAlert::kHeightTwips);
    for (int tick = 1; tick <= 2 * k; ++tick) {
      w.Timer1_Timer();
      const alert::Frame want = alert::frameAt(h, frmSpamAlert::kHeightTwips, tick);
      QCOMPARE(w.frame().top, want.top);
      QCOMPARE(w.pos(), placeFor(w, want));
      if (!want.finished) QCOMPARE(w.Timer1->interval(), want.nextTickMs);
      QCOMPARE(top.count(), tick >= k ? 1 : 0);
    }
    QCOMPARE(finished.count(), 1);
    QVERIFY(!w.Timer1->isActive());
    QVERIFY(!w.isVisible());
    QVERIFY(w.y() >= screen().y() + screen().height());
    w.Timer1_Timer();  // a late tick changes nothing
    QCOMPARE(finished.count(), 1);
  }

  void runsByItselfToTheEnd() {
    frmSpamAlert w(QStringLiteral("1"));
    QSignalSpy finished(&w, &frmSpamAlert::finished);
    w.show();
    QVERIFY(finished.wait(20000));
    QVERIFY(!w.isVisible());
  }

  // Two alerts whose texts are no counts, started close together, run as
  // two processes, take the same place at every step, and each ends by
  // itself.
  void twoAlertsOverlapAtTheSamePlace() {
    ostrella::testing::TempDir runtime;
    ostrella::testing::ScopedEnv env("OSTRELLA_RUNTIME_DIR", runtime.path().string());
    const std::string program = (ostrella::testing::binDir() / "OstrellaSpamAlert").string();
    ostrella::testing::ChildProcess first({program, "--trace", "one"});
    ostrella::testing::ChildProcess second({program, "--trace", "two"});

    std::vector<std::string> paths[2];
    ostrella::testing::ChildProcess* children[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
      while (auto line = children[i]->readLine(std::chrono::seconds(20))) paths[i].push_back(*line);
      const std::optional<int> status = children[i]->wait(std::chrono::seconds(20));
      QVERIFY(status.has_value());
      QCOMPARE(*status, 0);
      QVERIFY(paths[i].size() > 2);
      QCOMPARE(paths[i].back(), std::string("finished"));
    }
    // The same movement; only the first line, the text, differs.
    QCOMPARE(std::vector<std::string>(paths[0].begin() + 1, paths[0].end()),
             std::vector<std::string>(paths[1].begin() + 1, paths[1].end()));
  }

  // Ten alerts with counts started within a second show one window, with
  // the sum; the other nine hand their counts over and end.
  void alertsWithCountsAddUpInOneWindow() {
    ostrella::testing::TempDir runtime;
    ostrella::testing::ScopedEnv env("OSTRELLA_RUNTIME_DIR", runtime.path().string());
    const std::string program = (ostrella::testing::binDir() / "OstrellaSpamAlert").string();
    std::vector<std::unique_ptr<ostrella::testing::ChildProcess>> alerts;
    for (int i = 1; i <= 10; ++i)
      alerts.push_back(std::make_unique<ostrella::testing::ChildProcess>(
          std::vector<std::string>{program, "--trace", std::to_string(i)}));
    int shown = 0, handedOver = 0;
    std::string lastText;
    for (auto& child : alerts) {
      std::vector<std::string> lines;
      while (auto line = child->readLine(std::chrono::seconds(30))) lines.push_back(*line);
      const std::optional<int> status = child->wait(std::chrono::seconds(30));
      QVERIFY(status.has_value());
      QCOMPARE(*status, 0);
      if (lines == std::vector<std::string>{"added"}) {
        ++handedOver;
        continue;
      }
      ++shown;
      QCOMPARE(lines.back(), std::string("finished"));
      for (const auto& line : lines)
        if (line.starts_with("text: ")) lastText = line;
    }
    QCOMPARE(shown, 1);
    QCOMPARE(handedOver, 9);
    QCOMPARE(lastText, std::string("text: 55 Spam Found"));
  }

  void aCountAddedOnTheWayDownGoesBackUp() {
    frmSpamAlert w(QStringLiteral("2"));
    QCOMPARE(w.count(), std::optional<qint64>(2));
    const int k = alert::risingTicks(frmSpamAlert::kHeightTwips);
    for (int tick = 0; tick < k + 2; ++tick) w.Timer1_Timer();  // up, then two steps down
    QVERIFY(!w.frame().rising);
    w.addCount(3);
    QCOMPARE(w.lblAlertText->text(), QStringLiteral("5 Spam Found"));
    QCOMPARE(w.frame().top, alert::frameAt(w.screenHeightTwips(), frmSpamAlert::kHeightTwips, k).top);
    QCOMPARE(w.Timer1->interval(), alert::kPauseMs);
    frmSpamAlert words(QStringLiteral("many"));
    QVERIFY(!words.count().has_value());
    words.addCount(3);
    QCOMPARE(words.lblAlertText->text(), QStringLiteral("many Spam Found"));
  }
};

QTEST_MAIN(SpamAlertWindowTest)
#include "spam_alert_window_test.moc"
