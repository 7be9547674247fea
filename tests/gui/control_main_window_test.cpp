// The control panel's main window offscreen: caption, bottom bar and
// pictures per edition, the Configure page first, page switching (unload,
// then load; the same picture reloads), Reports and Help through the
// engine's clsUtility, closing by the user only hides while an unload from
// code (kill) removes the tray icon and disables the bridge once, the tray
// icon's clicks and menu, the counters and the service line, the
// Spam-folder notice and keyboard use of the navigation.
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/log.h"
#include "common/settings.h"
#include "control/control_panel.h"
#include "control/desktop_view.h"
#include "control/frm_spam_folder_created.h"
#include "control/list_pages.h"
#include "control/main_window.h"
#include "control/oe_addin.h"
#include "control/service_check.h"
#include "control/single_instance_manager.h"
#include "oe_engine/classes.h"
#include "platform/launcher_fake.h"
#include "tests/support/gateway_server.h"
#include "tests/support/test_env.h"
#include "widgets/cls_load_res_picture.h"

using ostrella::cLoadResPicture;
using ostrella::control::ControlPanel;
using ostrella::control::DesktopView;
using ostrella::control::frmMain;
using ostrella::control::frmSpamFolderCreated;
using ostrella::control::NavImage;
namespace settings = ostrella::settings;
namespace testing = ostrella::testing;
namespace shell = ostrella::shell;

namespace {

// Reads the whole file into a string. A file that was never written gives an empty string, so a
// missing bridge log compares as "" instead of throwing.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pictures of the three page images: SafeList, Blocked, Configure.
QStringList pictures(const frmMain& w) {
  // Returns the picture names in the same order as the data rows' expected lists, so each name is
  // compared by position. showsPicture checks the pixels separately.
  return {w.imgSafeList->picture(), w.imgBlocked->picture(), w.imgConfigure->picture()};
}

// Compares rendered pixels, not names. The label's pixmap must equal the image the resource loader
// returns for that name, so a label that claims the right picture but shows another one fails.
bool showsPicture(const QLabel* label, const QString& name) {
  return label->pixmap().toImage() == cLoadResPicture::LoadResPicture(name).toImage();
}

// A service check that answers as told and counts its calls.
struct FakeService {
  // Atomic, so the test can read the count while a check may still be running, without a data
  // race.
  std::atomic<int> calls{0};
  // A test sets this to false between two shows, so the next check returns the "connection
  // refused" error instead of success.
  std::atomic<bool> answers{true};
  // The returned callable captures this. The fixture's FakeService must therefore outlive every
  // frmMain that holds the check, which is why cleanup resets the static check to nullptr.
  frmMain::ServiceCheck check() {
    // An empty Status means the service answered. Only a false answers produces the error, and its
    // message later appears as the service line's tooltip.
    return [this]() -> ostrella::Status {
      ++calls;
      if (answers) return {};
      return ostrella::makeError(ostrella::Error::Code::kFailed, "connection refused");
    };
  }
};

}  // namespace

class ControlMainWindowTest : public QObject {
  Q_OBJECT

 private:
  // Recreated in init for every test function and every data row, so settings written by one row
  // never reach the next.
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::IsolatedSettings> isolated_;
  // Held for the whole test case, so every address the window builds starts with the fixed test
  // host expected in the Reports, Help and query checks.
  std::unique_ptr<testing::ScopedEnv> website_;
  // Shared by all tests; init resets its count and its answer before installing its check.
  FakeService service_;

  // True once the window's service check has finished, waiting at most 60 s. Most tests end with
  // it, so the check started by show() is over before the window is destroyed.
  static bool settled(frmMain& w) {
    return QTest::qWaitFor([&w] { return !w.checkingService(); }, 60000);
  }

 private slots:
  void initTestCase() {
    // Sets the program name, which is both the log's name and the first part of every log tag that
    // later assertions search for.
    ostrella::internal::setProgramForTests("OstrellaControl");
    // Registers the engine's utility classes once, before any frmMain is built, so Reports and
    // Help can create clsUtility.
    ostrella::oe::registerExpressUtilClasses();
    website_ = std::make_unique<testing::ScopedEnv>("OSTRELLA_WEBSITE", "http://site.test");
  }
  void init() {
    dir_ = std::make_unique<testing::TempDir>();
    isolated_ = std::make_unique<testing::IsolatedSettings>(dir_->path());
    service_.calls = 0;
    service_.answers = true;
    // Installed before any window exists, because a window checks the service as soon as it is
    // shown.
    frmMain::setServiceCheck(service_.check());
  }
  void cleanup() {
    // Leaves no check pointing into this fixture's service_ after the test.
    frmMain::setServiceCheck(nullptr);
    // Settings are released before the directory that holds them is removed.
    isolated_.reset();
    dir_.reset();
  }

  // An empty edition is the standard one. TRN1 shares the standard caption, version and bottom
  // picture; only BRWL changes all three.
  void captionAndBottomBarPerEdition_data() {
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("bottom");
    QTest::newRow("standard") << "" << "Ostrella - Spam Control" << "Version 3.01" << "BottomNav";
    QTest::newRow("TRN1") << "TRN1" << "Ostrella - Spam Control" << "Version 3.01" << "BottomNav";
    QTest::newRow("BRWL") << "BRWL" << "Brightwall - Powered by Ostrella" << "Version 4.0" << "BrightwallBottom";
  }
  void captionAndBottomBarPerEdition() {
    QFETCH(QString, edition);
    QFETCH(QString, caption);
    QFETCH(QString, version);
    QFETCH(QString, bottom);
    // The Custom setting picks the edition. It is stored before frmMain is built because the
    // constructor reads it.
    testing::store(settings::Custom, edition.toStdString());
    frmMain w;
    QCOMPARE(w.objectName(), QStringLiteral("frmMain"));
    QCOMPARE(w.windowTitle(), caption);
    QCOMPARE(w.lblVersion->text(), version);
    QVERIFY(showsPicture(w.picBottomNav, bottom));
    QCOMPARE(w.SysTrayIcon1->toolTip(), caption);  // the tray's tip is the caption
    QVERIFY(!w.windowIcon().isNull());
    // Each named child must exist, because tests and other code look them up by object name.
    for (const char* name : {"picNavigator", "imgSafeList", "imgBlocked", "imgConfigure", "imgReports", "imgHelp",
                             "frmBottomNav", "picBottomNav", "lblVersion", "mnuMain"})
      QVERIFY2(w.findChild<QObject*>(QLatin1String(name)), name);
    // The menu has its one item.
    QCOMPARE(w.mnuMain->actions().size(), 1);
    QCOMPARE(w.mnuShowControl->objectName(), QStringLiteral("mnuShowControl"));
    QCOMPARE(w.mnuShowControl->text(), QStringLiteral("Show Ostrella Spam Control"));
    // A fixed frame, no minimise or maximise button.
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(w.windowFlags() & Qt::WindowMinimizeButtonHint));
    // Equal minimum and maximum sizes keep the user from resizing the window.
    QCOMPARE(w.minimumSize(), w.maximumSize());
  }

  void hiddenAtLoadAndTheConfigurePageFirst() {
    frmMain w;
    // A new window starts hidden and without a page; only show() loads the Configure page.
    QVERIFY(!w.isVisible());
    QVERIFY(!w.currentPage());
    w.show();
    QVERIFY(w.currentPage());
    QCOMPARE(w.currentPage()->objectName(), QStringLiteral("frmConfigure"));
    // Only the Configure image shows its down state after the first show.
    QCOMPARE(pictures(w), (QStringList{"SafeOff", "BlockOff", "ConfigDown"}));
    QVERIFY(showsPicture(w.imgConfigure, "ConfigDown"));
    QVERIFY(showsPicture(w.imgSafeList, "SafeOff"));
    QVERIFY(showsPicture(w.imgBlocked, "BlockOff"));
    QVERIFY(settled(w));
  }

  void pageSwitching_data() {
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("shown");
    // Each row lists clicks by object name, in order. The Blocked image's down picture is
    // "BlockedDown" while its off picture is "BlockOff". The Reports and Help rows show that those
    // clicks leave the page and the pictures as they were.
    QTest::newRow("safe") << QStringList{"imgSafeList"} << "frmSafeList"
                          << QStringList{"SafeDown", "BlockOff", "ConfigOff"};
    QTest::newRow("blocked") << QStringList{"imgBlocked"} << "frmBlockedList"
                             << QStringList{"SafeOff", "BlockedDown", "ConfigOff"};
    QTest::newRow("configure") << QStringList{"imgSafeList", "imgConfigure"} << "frmConfigure"
                               << QStringList{"SafeOff", "BlockOff", "ConfigDown"};
    QTest::newRow("safe then blocked") << QStringList{"imgSafeList", "imgBlocked"} << "frmBlockedList"
                                       << QStringList{"SafeOff", "BlockedDown", "ConfigOff"};
    QTest::newRow("reports keeps the page") << QStringList{"imgBlocked", "imgReports"} << "frmBlockedList"
                                            << QStringList{"SafeOff", "BlockedDown", "ConfigOff"};
    QTest::newRow("help keeps the page") << QStringList{"imgSafeList", "imgHelp"} << "frmSafeList"
                                         << QStringList{"SafeDown", "BlockOff", "ConfigOff"};
  }
  void pageSwitching() {
    QFETCH(QStringList, clicks);
    QFETCH(QString, page);
    QFETCH(QStringList, shown);
    // For the test's scope, a recording launcher replaces the real one, so the Reports and Help
    // rows open nothing.
    shell::ScopedLauncher launcher(std::make_shared<shell::RecordingLauncher>());
    frmMain w;
    w.show();
    // findChild finds each image by name; the click reaches it through the mouse-event path, not a
    // direct call.
    for (const QString& name : clicks) QTest::mouseClick(w.findChild<NavImage*>(name), Qt::LeftButton);
    QCOMPARE(w.currentPage()->objectName(), page);
    QCOMPARE(pictures(w), shown);
    // One page at a time: the others were unloaded.
    QCOMPARE(w.picPage->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    QVERIFY(settled(w));
  }

  void theSamePictureReloadsThePage() {
    // Stored before the window opens, so the first SafeList load sees a single entry.
    testing::store(settings::WhiteList, "a@x");
    frmMain w;
    w.show();
    // The spy is attached after show(), so the Configure load is not counted. The two loads
    // counted are the direct handler call and the mouse click.
    QSignalSpy loaded(&w, &frmMain::pageLoaded);
    // Calls the click handler directly; it must load the page the same way a click does.
    w.imgSafeList_Click();
    // QPointer turns null when the page object is deleted, which is how the unload is detected.
    QPointer<QWidget> first = w.currentPage();
    // The list changes between the two loads. Two entries afterwards proves the second page reread
    // the settings instead of keeping the first page.
    testing::store(settings::WhiteList, "a@x^b@x");
    QTest::mouseClick(w.imgSafeList, Qt::LeftButton);
    QVERIFY(first.isNull());  // unloaded
    auto* page = qobject_cast<ostrella::control::frmSafeList*>(w.currentPage());
    QVERIFY(page);
    QCOMPARE(page->lstWhiteList->count(), 2);  // loaded afresh
    QCOMPARE(loaded.count(), 2);
    QVERIFY(settled(w));
  }

  void reportsAndHelpOpenTheEnginePages_data() {
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QString>("document");
    // Reports opens an address that ends with the stored MemberID as optoutid. Help opens a fixed
    // support path on the environment's host. The BRWL edition's Help goes to its own site
    // instead.
    QTest::newRow("reports") << "imgReports" << "" << "http://site.test/intel/unsubscribeStatsSettings.aspx?optoutid=M7";
    QTest::newRow("help") << "imgHelp" << "" << "http://site.test/support";
    QTest::newRow("help BRWL") << "imgHelp" << "BRWL" << "https://www.brightwall.example/support/";
  }
  void reportsAndHelpOpenTheEnginePages() {
    QFETCH(QString, image);
    QFETCH(QString, edition);
    QFETCH(QString, document);
    testing::store(settings::Custom, edition.toStdString());
    // Becomes the optoutid in the Reports address.
    testing::store(settings::MemberID, "M7");
    auto recorder = std::make_shared<shell::RecordingLauncher>();
    shell::ScopedLauncher launcher(recorder);
    frmMain w;
    w.show();
    QWidget* page = w.currentPage();
    QTest::mouseClick(w.findChild<NavImage*>(image), Qt::LeftButton);
    // Exactly one launch: a document whose address is the row's, with no arguments.
    QCOMPARE(recorder->launches(),
             (std::vector<shell::Launch>{{shell::Launch::Kind::kDocument, document.toStdString(), {}}}));
    // Neither Reports nor Help replaces the current page or changes the three page pictures.
    QCOMPARE(w.currentPage(), page);
    QCOMPARE(pictures(w), (QStringList{"SafeOff", "BlockOff", "ConfigDown"}));
    QVERIFY(settled(w));
  }

  void aFailedReportsCallIsLogged() {
    auto recorder = std::make_shared<shell::RecordingLauncher>();
    // The launcher returns this error instead of opening anything; the window must write it to the
    // log.
    recorder->failWith(ostrella::makeError(ostrella::Error::Code::kFailed, "no opener"));
    shell::ScopedLauncher launcher(recorder);
    frmMain w;
    // Called on a window that was never shown and has no page, so the Reports call does not depend
    // on one.
    w.imgReports_Click();
    // The log line holds the engine call's name and the launcher's message, separated by " | ".
    QVERIFY(isolated_->log("OstrellaControl").find("clsUtility.showStats | no opener") != std::string::npos);
  }

  void closingByTheUserOnlyHides() {
    frmMain w;
    w.show();
    QVERIFY(settled(w));
    QPointer<QWidget> page = w.currentPage();
    // close() returns false when the close event was ignored; the window hides instead of
    // unloading.
    QVERIFY(w.close() == false);  // the close was refused
    QVERIFY(!w.isVisible());
    QVERIFY(!w.unloaded());
    // The tray icon stays so the user can bring the window back from its menu.
    QVERIFY(w.SysTrayIcon1->isVisible());
    // It comes back as it was.
    w.mnuShowControl->trigger();
    QVERIFY(w.isVisible());
    // The same page object returns, not a freshly loaded one.
    QCOMPARE(w.currentPage(), page.data());
    QVERIFY(settled(w));
  }

  void unloadFromCodeRemovesTheTrayIconOnce() {
    frmMain w;
    w.show();
    QVERIFY(settled(w));
    // An unload from code is the path that takes the tray icon away, unlike a user's close.
    w.unload();
    QVERIFY(w.unloaded());
    QVERIFY(!w.isVisible());
    QVERIFY(!w.SysTrayIcon1->isVisible());
    // A second unload must do nothing more, and restoreWindow after an unload must not show the
    // window again.
    w.unload();
    w.restoreWindow();  // nothing after the unload
    QVERIFY(!w.isVisible());
  }

  // The running panel with the view: closing the window leaves the bridge
  // on; "kill" restores, disables the bridge once and takes the tray icon.
  void killDisablesTheBridgeOnceAndRemovesTheTrayIcon() {
    // Builds a private program directory holding the stub bridge under the library name the panel
    // loads. OSTRELLA_PROGRAM_DIR points the panel at it, and the stub records each bridge call as
    // a line in the file named by OSTRELLA_STUB_BRIDGE_LOG.
    const auto program = dir_->path() / "program";
    std::filesystem::create_directories(program);
    std::filesystem::copy_file(testing::binDir() / "libcontrol_stub_bridge.so",
                               program / ostrella::control::kBridgeLibrary);
    testing::ScopedEnv programDir("OSTRELLA_PROGRAM_DIR", program.string());
    testing::ScopedEnv bridgeLog("OSTRELLA_STUB_BRIDGE_LOG", (dir_->path() / "bridge.log").string());
    testing::store(settings::ViewedTutorial, "True");
    DesktopView view;
    view.loadMainWindow();
    frmMain& w = *view.mainWindow();
    ControlPanel panel(nullptr, nullptr, view);
    // Startup enables the bridge exactly once, as the log's single line shows.
    panel.runStartupActions();
    QCOMPARE(readFile(dir_->path() / "bridge.log"), std::string("EnableAddin\n"));

    view.restoreWindow();
    QVERIFY(w.isVisible());
    QVERIFY(settled(w));
    // A user's close only hides the window; the unchanged log shows the bridge stays enabled.
    w.close();
    QVERIFY(!w.isVisible());
    QVERIFY(w.SysTrayIcon1->isVisible());
    QCOMPARE(readFile(dir_->path() / "bridge.log"), std::string("EnableAddin\n"));

    // "kill" unloads the panel and the window together.
    panel.ParseCommand("kill");
    QVERIFY(panel.unloaded());
    QVERIFY(w.unloaded());
    QVERIFY(!w.SysTrayIcon1->isVisible());
    // Unloading the panel and the view again after kill must not disable the bridge a second time;
    // the log ends with a single DisableAddin.
    panel.unload();
    view.unload();
    QCOMPARE(readFile(dir_->path() / "bridge.log"), std::string("EnableAddin\nDisableAddin\n"));
  }

  // A later start of the program (a real second process) with no command
  // brings the running instance's hidden main window forward.
  void aLaterStartBringsTheWindowForward() {
    const auto program = dir_->path() / "program";
    std::filesystem::create_directories(program);
    std::filesystem::copy_file(testing::binDir() / "libcontrol_stub_bridge.so",
                               program / ostrella::control::kBridgeLibrary);
    testing::ScopedEnv programDir("OSTRELLA_PROGRAM_DIR", program.string());
    testing::store(settings::ViewedTutorial, "True");
    testing::store(settings::DisableProxySetup, "True");
    DesktopView view;
    // An empty command line starts this process as the running instance; a non-null panel means it
    // started, with the main window loaded but hidden.
    auto outcome = ostrella::control::Main("", view);
    QVERIFY(outcome.panel);
    frmMain& w = *view.mainWindow();
    QVERIFY(!w.isVisible());
    // A real second process of the program with no arguments; the running instance must take its
    // request and show the window.
    testing::ChildProcess later({(testing::binDir() / "OstrellaControl").string()});
    // Allows up to 20 s for the request to cross between processes.
    QVERIFY(QTest::qWaitFor([&w] { return w.isVisible(); }, 20000));
    QCOMPARE(w.currentPage()->objectName(), QStringLiteral("frmConfigure"));
    // The later start ends once the running instance has taken the command.
    std::optional<int> ended;
    // wait with 10 ms returns a value only once the child has exited. Polling it inside qWaitFor
    // keeps this process's event loop running, so the running instance can answer the child in the
    // meantime.
    QVERIFY(QTest::qWaitFor([&] { return (ended = later.wait(std::chrono::milliseconds(10))).has_value(); }, 20000));
    // The later start exits with code 0 once its command was taken.
    QCOMPARE(*ended, 0);
    QVERIFY(settled(w));
    // Unloading the panel also removes the window's tray icon.
    outcome.panel->unload();
    QVERIFY(!w.SysTrayIcon1->isVisible());
  }

  void trayClicks_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("shown");
    // Only a double click opens the window. A right click shows mnuMain, the tray's context menu,
    // rather than the window.
    QTest::newRow("single left click") << int(QSystemTrayIcon::Trigger) << false;
    QTest::newRow("right button (the menu)") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("middle") << int(QSystemTrayIcon::MiddleClick) << false;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
  }
  void trayClicks() {
    QFETCH(int, reason);
    QFETCH(bool, shown);
    frmMain w;
    QCOMPARE(w.SysTrayIcon1->contextMenu(), w.mnuMain);
    // Emits activated directly, as the platform would on a click, because there is no real tray
    // icon to click.
    emit w.SysTrayIcon1->activated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
    QCOMPARE(w.isVisible(), shown);
    if (shown) QCOMPARE(w.currentPage()->objectName(), QStringLiteral("frmConfigure"));
    QVERIFY(settled(w));
  }

  void restoreBringsAMinimisedWindowBack() {
    DesktopView view;
    // The view has no main window before this call; restoreWindow builds it first.
    view.restoreWindow();  // loads the window when needed
    frmMain& w = *view.mainWindow();
    QVERIFY(w.isVisible());
    w.showMinimized();
    // Must both show and un-minimise the window, not merely make it visible.
    view.restoreWindow();
    QVERIFY(w.isVisible());
    QVERIFY(!w.isMinimized());
    QVERIFY(settled(w));
  }

  void theStatusShowsTheCountersAndTheService() {
    testing::storeDword(settings::MessagesProcessed, 1234);
    testing::storeDword(settings::SpamFound, 56);
    testing::storeDword(settings::SpamReported, 7);
    frmMain w;
    // Building the window does not ask the service; the check starts with show().
    QCOMPARE(service_.calls.load(), 0);  // nothing until the window opens
    QSignalSpy checked(&w, &frmMain::serviceChecked);
    w.show();
    // Counters come straight from the stored DWORDs, with no digit grouping (1234).
    QCOMPARE(w.lblMessagesProcessed->text(), QStringLiteral("Messages Processed: 1234"));
    QCOMPARE(w.lblSpamFound->text(), QStringLiteral("Spam Found: 56"));
    QCOMPARE(w.lblSpamReported->text(), QStringLiteral("Spam Reported: 7"));
    // The signal may fire before wait() starts, so a count of exactly one also passes.
    QVERIFY(checked.wait(60000) || checked.count() == 1);
    QCOMPARE(w.lblService->text(), QStringLiteral("Reporting service: answering"));
    QCOMPARE(service_.calls.load(), 1);
    // Opened again: the counters are read again and the service asked once more.
    w.hide();
    // Changed while hidden, so the next show must read the counters again and ask the service
    // again.
    testing::storeDword(settings::SpamFound, 57);
    service_.answers = false;
    w.show();
    QCOMPARE(w.lblSpamFound->text(), QStringLiteral("Spam Found: 57"));
    QVERIFY(settled(w));
    QCOMPARE(w.lblService->text(), QStringLiteral("Reporting service: not answering"));
    // The tooltip carries the failing Status message.
    QCOMPARE(w.lblService->toolTip(), QStringLiteral("connection refused"));
    QCOMPARE(service_.calls.load(), 2);
    // The log tag is program.form.method, followed by " | " and the message.
    QVERIFY(isolated_->log("OstrellaControl").find("|OstrellaControl.frmMain.checkService | connection refused") !=
            std::string::npos);
  }

  void theServiceCheckAsksTheRealService() {
    // Clears proxy settings, so the request goes straight to the local server.
    testing::ProxyFreeEnvironment noProxy;
    // nullptr switches back to the built-in check that init replaced with the fake.
    frmMain::setServiceCheck(nullptr);
    {
      testing::GatewayServer gateway;
      // Points the real check at the local gateway server's WSDL address.
      testing::ScopedEnv address("OSTRELLA_GATEWAY", gateway.wsdlUrl());
      const ostrella::Status answered = ostrella::control::checkReportingService();
      // The error message is read only when the check failed.
      QVERIFY2(answered.ok(), answered.ok() ? "" : answered.error().message.c_str());
      frmMain w;
      w.show();
      QVERIFY(settled(w));
      QCOMPARE(w.lblService->text(), QStringLiteral("Reporting service: answering"));
    }
    // Nobody listens on the gateway's port any more.
    std::string closed;
    {
      testing::GatewayServer gone;
      // The server is destroyed at the end of this block, so its address is left with nothing
      // listening.
      closed = gone.wsdlUrl();
    }
    testing::ScopedEnv address("OSTRELLA_GATEWAY", closed);
    QVERIFY(!ostrella::control::checkReportingService().ok());
    // With OSTRELLA_WEBSITE set to the test host in initTestCase, the query is that host in single
    // quotes.
    QCOMPARE(ostrella::control::serviceCheckQuery(), std::string("'site.test'"));
  }

  void theSpamFolderNotice() {
    DesktopView view;
    // Returns true when the notice was shown.
    QVERIFY(view.showSpamFolderCreated());
    frmSpamFolderCreated* notice = nullptr;
    // Searches the top-level widgets for the notice; if several match, the last one wins.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* n = qobject_cast<frmSpamFolderCreated*>(top)) notice = n;
    QVERIFY(notice);
    QPointer<frmSpamFolderCreated> alive(notice);
    QVERIFY(notice->isVisible());
    // Non-modal, so the rest of the program stays usable while it is open.
    QVERIFY(!notice->isModal());
    QCOMPARE(notice->windowTitle(), QStringLiteral("Ostrella - Spam Folder Creation"));
    QCOMPARE(notice->lblMessage->text(),
             QStringLiteral("Ostrella has created a Spam folder for you.  The next time you run Outlook Express, "
                            "mail identified as spam will automatically be moved to this folder."));
    QCOMPARE(notice->lblNote->text(),
             QStringLiteral("NOTE: You may have to reboot your PC for this change to take effect."));
    QCOMPARE(notice->cmdClose->objectName(), QStringLiteral("cmdClose"));
    notice->cmdClose->click();
    // The notice is deleted after Close, possibly through the event loop, hence the wait.
    QVERIFY(QTest::qWaitFor([&alive] { return alive.isNull(); }, 10000));
    // Showing the notice builds no main window in the view.
    QVERIFY(!view.mainWindow());  // a later start loads no main window
  }

  void theNavigationByKeyboard() {
    frmMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w) || true);
    // Expected Tab order from the SafeList image across the other four images.
    QWidget* expected[] = {w.imgBlocked, w.imgConfigure, w.imgReports, w.imgHelp};
    QWidget* at = w.imgSafeList;
    for (QWidget* next : expected) {
      at = at->nextInFocusChain();
      while (at->focusPolicy() == Qt::NoFocus) at = at->nextInFocusChain();
      QCOMPARE(at, next);
    }
    // Space and Return on a focused image act like a click.
    QTest::keyClick(w.imgSafeList, Qt::Key_Space);
    QCOMPARE(w.currentPage()->objectName(), QStringLiteral("frmSafeList"));
    QTest::keyClick(w.imgBlocked, Qt::Key_Return);
    QCOMPARE(w.currentPage()->objectName(), QStringLiteral("frmBlockedList"));
    QVERIFY(settled(w));
  }
};

QTEST_MAIN(ControlMainWindowTest)
#include "control_main_window_test.moc"
