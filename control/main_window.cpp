// The main window, its navigation and its tray icon.
#include "control/main_window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <exception>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/suite.h"
#include "control/frm_configure.h"
#include "control/list_pages.h"
#include "control/registry_calls.h"
#include "control/service_check.h"
#include "platform/automation.h"
#include "widgets/cls_load_res_picture.h"
#include "widgets/suite_font.h"

namespace ostrella::control {

namespace {

// The navigator column is 140 pixels wide, pages get 500 by 420, and the bottom bar is 36 high;
// the window is later sized once around these and made unsizable.
constexpr int kNavigatorWidth = 140;
constexpr QSize kPageSize{500, 420};
constexpr int kBottomHeight = 36;

// Guards the shared check function, since setServiceCheck can replace it while showStatus copies
// it.
std::mutex gCheckMu;
// A function-local static, set to checkReportingService on first use and shared by every window;
// callers must hold gCheckMu while reading or writing it.
frmMain::ServiceCheck& serviceCheck() {
  static frmMain::ServiceCheck check = checkReportingService;
  return check;
}

// Tags are "OstrellaControl.frmMain." followed by the procedure.
void logFailure(const char* procedure, const std::string& message) {
  writeLog(std::string("OstrellaControl.frmMain.") + procedure, message);
}

// Calls `method` of the engine's clsUtility, created for this one call.
Status callUtility(const char* method) {
  // A failure either to create the object or to run the method returns that error; the object
  // lives only for this one call.
  auto utility = automation::createObject(suite::kUtilityProgId);
  if (!utility) return utility.error();
  auto done = (*utility)->call(method);
  if (!done) return done.error();
  return {};
}

// Small plain-text labels for the status frame under the navigator.
QLabel* statusLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  label->setFont(suiteFont(8));
  label->setWordWrap(true);  // a large counter goes onto a second line
  return label;
}

}  // namespace

// Strong focus lets Tab reach each picture so the keyboard can press it like a button.
NavImage::NavImage(const char* name, const QString& accessibleName, QWidget* parent) : QLabel(parent) {
  setObjectName(QLatin1String(name));
  setAccessibleName(accessibleName);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

// Keeps the picture's name and shows the matching resource picture.
void NavImage::setPicture(const QString& picture) {
  picture_ = picture;
  setPixmap(cLoadResPicture::LoadResPicture(picture));
}

void NavImage::mouseReleaseEvent(QMouseEvent* event) {
  // Clicked is emitted only for a left-button release inside the picture, so dragging off before
  // releasing cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  QLabel::mouseReleaseEvent(event);
}

void NavImage::keyPressEvent(QKeyEvent* event) {
  // Space, Return and Enter press the picture and are consumed; other keys go on to QLabel.
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit clicked();
    return;
  }
  QLabel::keyPressEvent(event);
}

// One edition check picks the title, the bottom picture and the version text. The constructor
// builds the navigator, the page area and the bottom bar, then fixes the frame and creates the
// tray menu and icon; no page exists until the first show.
frmMain::frmMain(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowIcon(QIcon(cLoadResPicture::LoadResPicture(QStringLiteral("QX"), QStringLiteral("ICON"))));
  const bool brightwall = getCustomVersionName() == suite::kEditionBRWL;
  setWindowTitle(brightwall ? QStringLiteral("Brightwall - Powered by Ostrella")
                            : QStringLiteral("Ostrella - Spam Control"));

  picNavigator = new QWidget(this);
  picNavigator->setObjectName(QStringLiteral("picNavigator"));
  picNavigator->setFixedWidth(kNavigatorWidth);
  picNavigator->setAutoFillBackground(true);
  QPalette nav = picNavigator->palette();
  nav.setColor(QPalette::Window, QColor(0xdc, 0xe2, 0xea));
  picNavigator->setPalette(nav);
  imgSafeList = new NavImage("imgSafeList", QStringLiteral("SafeList"), picNavigator);
  imgBlocked = new NavImage("imgBlocked", QStringLiteral("Blocked"), picNavigator);
  imgConfigure = new NavImage("imgConfigure", QStringLiteral("Configure"), picNavigator);
  imgReports = new NavImage("imgReports", QStringLiteral("Reports"), picNavigator);
  imgHelp = new NavImage("imgHelp", QStringLiteral("Help"), picNavigator);
  // Every page picture starts in its "Off" form; switchTo gives the current one its "Down" form,
  // while Reports and Help keep a single picture.
  imgSafeList->setPicture(QStringLiteral("SafeOff"));
  imgBlocked->setPicture(QStringLiteral("BlockOff"));
  imgConfigure->setPicture(QStringLiteral("ConfigOff"));
  imgReports->setPicture(QStringLiteral("Reports"));
  imgHelp->setPicture(QStringLiteral("Help"));

  // The suite at a glance: the three counters and the service.
  fraStatus = new QFrame(picNavigator);
  fraStatus->setObjectName(QStringLiteral("fraStatus"));
  lblMessagesProcessed = statusLabel("lblMessagesProcessed", fraStatus);
  lblSpamFound = statusLabel("lblSpamFound", fraStatus);
  lblSpamReported = statusLabel("lblSpamReported", fraStatus);
  lblService = statusLabel("lblService", fraStatus);
  lblService->setWordWrap(true);
  auto* statusLayout = new QVBoxLayout(fraStatus);
  statusLayout->setContentsMargins(8, 4, 4, 8);
  statusLayout->setSpacing(2);
  for (QLabel* l : {lblMessagesProcessed, lblSpamFound, lblSpamReported, lblService}) statusLayout->addWidget(l);

  auto* navLayout = new QVBoxLayout(picNavigator);
  navLayout->setContentsMargins(0, 0, 0, 0);
  navLayout->setSpacing(0);
  for (QWidget* w : std::initializer_list<QWidget*>{imgSafeList, imgBlocked, imgConfigure, imgReports, imgHelp})
    navLayout->addWidget(w);
  navLayout->addStretch();
  // The stretch pushes the status frame to the bottom of the navigator.
  navLayout->addWidget(fraStatus);

  picPage = new QWidget(this);
  picPage->setObjectName(QStringLiteral("picPage"));
  // The page area has a fixed size; switchTo adds each page to its layout.
  picPage->setFixedSize(kPageSize);
  auto* pageLayout = new QVBoxLayout(picPage);
  pageLayout->setContentsMargins(0, 0, 0, 0);

  frmBottomNav = new QFrame(this);
  frmBottomNav->setObjectName(QStringLiteral("frmBottomNav"));
  frmBottomNav->setFixedHeight(kBottomHeight);
  picBottomNav = new QLabel(frmBottomNav);
  picBottomNav->setObjectName(QStringLiteral("picBottomNav"));
  picBottomNav->setPixmap(cLoadResPicture::LoadResPicture(brightwall ? QStringLiteral("BrightwallBottom")
                                                                     : QStringLiteral("BottomNav")));
  picBottomNav->setScaledContents(true);
  lblVersion = new QLabel(brightwall ? QStringLiteral("Version 4.0") : QStringLiteral("Version 3.01"), frmBottomNav);
  lblVersion->setObjectName(QStringLiteral("lblVersion"));
  lblVersion->setStyleSheet(QStringLiteral("color: white;"));
  auto* bottom = new QGridLayout(frmBottomNav);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->addWidget(picBottomNav, 0, 0);
  // Both widgets share one grid cell, so the version text is drawn over the right end of the
  // bottom picture.
  bottom->addWidget(lblVersion, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
  lblVersion->setContentsMargins(0, 0, 10, 0);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  top->addWidget(picNavigator);
  top->addWidget(picPage);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(top);
  layout->addWidget(frmBottomNav);

  // The keyboard goes through the pictures first, then into the page.
  setTabOrder(imgSafeList, imgBlocked);
  setTabOrder(imgBlocked, imgConfigure);
  setTabOrder(imgConfigure, imgReports);
  setTabOrder(imgReports, imgHelp);

  connect(imgSafeList, &NavImage::clicked, this, &frmMain::imgSafeList_Click);
  connect(imgBlocked, &NavImage::clicked, this, &frmMain::imgBlocked_Click);
  connect(imgConfigure, &NavImage::clicked, this, &frmMain::loadConfigForm);
  connect(imgReports, &NavImage::clicked, this, &frmMain::imgReports_Click);
  connect(imgHelp, &NavImage::clicked, this, &frmMain::imgHelp_Click);

  // A fixed frame without minimise and maximise buttons.
  style_.setClient(this);
  style_.setMaxButton(false);
  style_.setMinButton(false);
  adjustSize();
  style_.setSizable(false);

  mnuMain = new QMenu(QStringLiteral("Main"), this);
  mnuMain->setObjectName(QStringLiteral("mnuMain"));
  mnuShowControl = mnuMain->addAction(QStringLiteral("Show Ostrella Spam Control"));
  mnuShowControl->setObjectName(QStringLiteral("mnuShowControl"));
  connect(mnuShowControl, &QAction::triggered, this, &frmMain::mnuShowControl_Click);

  // The tray icon shows the window's icon, with its title as the tooltip.
  SysTrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
  SysTrayIcon1->setObjectName(QStringLiteral("SysTrayIcon1"));
  SysTrayIcon1->setToolTip(windowTitle());
  // Right button: the menu (Qt shows it); double click: the window; a
  // single left click does nothing.
  SysTrayIcon1->setContextMenu(mnuMain);
  connect(SysTrayIcon1, &QSystemTrayIcon::activated, this, &frmMain::SysTrayIcon1_Activated);
  SysTrayIcon1->show();
}

// Waiting for a running check keeps its thread from outliving the window it posts back to.
frmMain::~frmMain() {
  // The check is bounded by the gateway client's time-outs.
  if (serviceThread_.joinable()) serviceThread_.join();
}

// Deletes the current page before building the chosen one inside the page area, adds it to the
// layout, shows it, gives only the chosen picture its "Down" form and emits pageLoaded; a throw is
// logged under the caller's procedure.
void frmMain::switchTo(PageKind kind, const char* procedure) {
  try {
    // Unload first, so the new page reads the lists afresh.
    delete current_.data();
    QWidget* page = nullptr;
    switch (kind) {
      case PageKind::kSafeList: page = new frmSafeList(picPage); break;
      case PageKind::kBlocked: page = new frmBlockedList(picPage); break;
      case PageKind::kConfigure: page = new frmConfigure(picPage); break;
    }
    current_ = page;
    picPage->layout()->addWidget(page);
    page->show();
    imgSafeList->setPicture(kind == PageKind::kSafeList ? QStringLiteral("SafeDown") : QStringLiteral("SafeOff"));
    imgBlocked->setPicture(kind == PageKind::kBlocked ? QStringLiteral("BlockedDown") : QStringLiteral("BlockOff"));
    imgConfigure->setPicture(kind == PageKind::kConfigure ? QStringLiteral("ConfigDown")
                                                          : QStringLiteral("ConfigOff"));
    emit pageLoaded(page);
  } catch (const std::exception& e) {
    logFailure(procedure, e.what());
  }
}

void frmMain::imgSafeList_Click() { switchTo(PageKind::kSafeList, "imgSafeList"); }
void frmMain::imgBlocked_Click() { switchTo(PageKind::kBlocked, "imgBlocked"); }
void frmMain::loadConfigForm() { switchTo(PageKind::kConfigure, "loadConfigForm"); }

// Reports and Help run in the engine's utility object; a failure is only logged, and the window
// stays as it is.
void frmMain::imgReports_Click() {
  if (Status shown = callUtility("showStats"); !shown) logFailure("imgReports", shown.error().message);
}

void frmMain::imgHelp_Click() {
  if (Status shown = callUtility("showHelp"); !shown) logFailure("imgHelp", shown.error().message);
}

void frmMain::restoreWindow() {
  // Once unloaded, the window is never brought back.
  if (unloaded_) return;
  // The minimised flag is cleared first; showNormal, raise and activateWindow then bring the
  // window to the front.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  showNormal();
  raise();
  activateWindow();
}

void frmMain::mnuShowControl_Click() {
  try {
    restoreWindow();
  } catch (const std::exception& e) {
    logFailure("mnuShowControl", e.what());
  }
}

// Every activation is traced with its reason as a number; only a double click restores the window,
// and failures log under "SysTrayIcon1_Right".
void frmMain::SysTrayIcon1_Activated(QSystemTrayIcon::ActivationReason reason) {
  try {
    debugTrace("SysTrayIcon " + std::to_string(static_cast<int>(reason)));
    if (reason == QSystemTrayIcon::DoubleClick) restoreWindow();
  } catch (const std::exception& e) {
    logFailure("SysTrayIcon1_Right", e.what());
  }
}

// unloaded_ is set before close so closeEvent accepts; a second call does nothing.
void frmMain::unload() {
  if (unloaded_) return;
  unloaded_ = true;
  SysTrayIcon1->hide();
  close();
}

// Only after unload does a close really close; any other close only hides the window.
void frmMain::closeEvent(QCloseEvent* event) {
  if (unloaded_) {
    event->accept();
    return;
  }
  // Closed by the user: the program goes on in the tray.
  event->ignore();
  hide();
}

// Status is refreshed only for shows the program asks for, not for ones the window system sends on
// its own.
void frmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The Configure page is the first one seen.
  if (!current_) loadConfigForm();
  if (!event->spontaneous()) showStatus();
}

// An empty function restores checkReportingService; the swap is locked so it cannot race a copy in
// showStatus.
void frmMain::setServiceCheck(ServiceCheck check) {
  std::lock_guard lock(gCheckMu);
  serviceCheck() = check ? std::move(check) : ServiceCheck(checkReportingService);
}

// The three counters are read again on every call; the service check then starts at most once at a
// time.
void frmMain::showStatus() {
  try {
    lblMessagesProcessed->setText(QStringLiteral("Messages Processed: %1").arg(getDword(settings::MessagesProcessed)));
    lblSpamFound->setText(QStringLiteral("Spam Found: %1").arg(getDword(settings::SpamFound)));
    lblSpamReported->setText(QStringLiteral("Spam Reported: %1").arg(getDword(settings::SpamReported)));
    // One check each time the window opens, off this thread (a service that
    // does not answer takes the client's whole time-out); none while one runs.
    if (checking_) return;
    // A finished earlier thread must be joined before the member is assigned, since assigning over
    // a joinable std::thread terminates the program.
    if (serviceThread_.joinable()) serviceThread_.join();
    checking_ = true;
    lblService->setText(QStringLiteral("Reporting service: checking..."));
    // The copy taken under the lock is what the thread runs, even if setServiceCheck replaces the
    // function meanwhile.
    ServiceCheck check;
    {
      std::lock_guard lock(gCheckMu);
      check = serviceCheck();
    }
    // The thread turns any failure or exception into false plus its message in why, and hands both
    // back by value.
    serviceThread_ = std::thread([this, check] {
      bool answers = false;
      std::string why;
      try {
        Status st = check();
        answers = st.ok();
        if (!st) why = st.error().message;
      } catch (const std::exception& e) {
        why = e.what();
      }
      // Queued to the window's thread; dropped if the window is gone (its
      // destructor joins this thread before the events are discarded).
      QMetaObject::invokeMethod(
          this,
          [this, answers, why] {
            // Clearing checking_ here lets the next show start a new check.
            checking_ = false;
            lblService->setText(answers ? QStringLiteral("Reporting service: answering")
                                        : QStringLiteral("Reporting service: not answering"));
            lblService->setToolTip(QString::fromStdString(why));
            if (!answers) writeLog("OstrellaControl.frmMain.checkService", why);
            emit serviceChecked(answers);
          },
          Qt::QueuedConnection);
    });
  } catch (const std::exception& e) {
    // If anything threw before the thread started, checking_ is cleared so a later show can try
    // again.
    checking_ = false;
    logFailure("showStatus", e.what());
  }
}

}  // namespace ostrella::control
