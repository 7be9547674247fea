// The control panel's tray icon in a real notification area: Xvfb with
// trayer (run by with_tray.sh). The icon appears; the right button opens the
// one-item menu whose item shows the main window; a double click shows it;
// a single left click does nothing.
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

#include <memory>

#include "common/log.h"
#include "control/main_window.h"
#include "tests/support/test_env.h"

using ostrella::control::frmMain;
namespace testing = ostrella::testing;

namespace {

// Qt's window for the icon, embedded into the tray host.
QWidget* trayWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible()) return w;
  return nullptr;
}

}  // namespace

class ControlTrayTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::IsolatedSettings> isolated_;
  std::unique_ptr<frmMain> w_;

 private slots:
  void initTestCase() {
    ostrella::internal::setProgramForTests("OstrellaControl");
    // trayer takes a moment to claim the tray selection.
    QVERIFY(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000));
    frmMain::setServiceCheck([] { return ostrella::Status(); });
  }
  void init() {
    dir_ = std::make_unique<testing::TempDir>();
    isolated_ = std::make_unique<testing::IsolatedSettings>(dir_->path());
    w_ = std::make_unique<frmMain>();
  }
  void cleanup() {
    w_.reset();
    isolated_.reset();
    dir_.reset();
  }

  void theIconAppearsInTheTray() {
    QVERIFY(QTest::qWaitFor([this] { return trayWindow() && !w_->SysTrayIcon1->geometry().isEmpty(); }, 20000));
    const QRect icon = w_->SysTrayIcon1->geometry();
    QVERIFY2(icon.width() > 0 && icon.height() > 0, "the icon has a place in the tray");
    QCOMPARE(w_->SysTrayIcon1->toolTip(), w_->windowTitle());
    QVERIFY(!w_->isVisible());
  }

  void theMenuItemShowsTheWindow() {
    QVERIFY(QTest::qWaitFor([] { return trayWindow() != nullptr; }, 20000));
    QTest::mouseClick(trayWindow(), Qt::RightButton);
    QVERIFY(QTest::qWaitFor([this] { return w_->mnuMain->isVisible(); }, 10000));
    QCOMPARE(w_->mnuMain->actions(), QList<QAction*>{w_->mnuShowControl});
    QTest::mouseClick(w_->mnuMain, Qt::LeftButton, {}, w_->mnuMain->actionGeometry(w_->mnuShowControl).center());
    QVERIFY(QTest::qWaitFor([this] { return w_->isVisible(); }, 10000));
    QVERIFY(!w_->mnuMain->isVisible());
    QCOMPARE(w_->currentPage()->objectName(), QStringLiteral("frmConfigure"));
  }

  void aDoubleClickShowsTheWindow() {
    QVERIFY(QTest::qWaitFor([] { return trayWindow() != nullptr; }, 20000));
    QTest::mouseDClick(trayWindow(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([this] { return w_->isVisible(); }, 10000));
  }

  void aSingleLeftClickDoesNothing() {
    QVERIFY(QTest::qWaitFor([] { return trayWindow() != nullptr; }, 20000));
    QSignalSpy activated(w_->SysTrayIcon1, &QSystemTrayIcon::activated);
    QTest::mouseClick(trayWindow(), Qt::LeftButton);
    QCOMPARE(activated.count(), 1);  // the click arrived
    QApplication::processEvents();
    QVERIFY(!w_->isVisible());
    QVERIFY(!w_->mnuMain->isVisible());
  }

  void unloadTakesTheIconOut() {
    QVERIFY(QTest::qWaitFor([] { return trayWindow() != nullptr; }, 20000));
    w_->unload();
    QVERIFY(QTest::qWaitFor([] { return trayWindow() == nullptr; }, 10000));
  }
};

QTEST_MAIN(ControlTrayTest)
#include "control_tray_test.moc"
