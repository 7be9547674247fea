// The control panel's main window: the navigation strip with its pictures,
// the page shown beside it (Configure, SafeList or Blocked), the bottom bar
// with the version, the suite's counters and whether the reporting service
// answers, and the tray icon with its one-item menu. Closing it by the user
// only hides it; unload() is the real end.
#pragma once

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <thread>

#include "platform/result.h"
#include "widgets/cls_style.h"

namespace ostrella::control {

// A navigation picture that acts as a button: a click, or Space or Enter
// while it has the focus.
class NavImage : public QLabel {
  Q_OBJECT

 public:
  NavImage(const char* name, const QString& accessibleName, QWidget* parent);
  // Shows the resource picture `picture` ("SafeOff").
  void setPicture(const QString& picture);
  QString picture() const { return picture_; }

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString picture_;
};

class frmMain : public QWidget {
  Q_OBJECT

 public:
  // Load: icon, caption and bottom bar per edition, fixed frame, tray icon
  // (shown when the desktop has a tray). The window itself stays hidden.
  explicit frmMain(QWidget* parent = nullptr);
  ~frmMain() override;

  // Page switching: the current page is unloaded and the new one loaded.
  void imgSafeList_Click();
  void imgBlocked_Click();
  void loadConfigForm();
  // The engine's statistics and help pages; the pictures stay.
  void imgReports_Click();
  void imgHelp_Click();
  // The tray menu's item: shows the window (and brings it forward).
  void mnuShowControl_Click();
  // Shows the window normally and brings it to the front.
  void restoreWindow();
  // The real unload: the tray icon goes and the window closes for good.
  // Later calls do nothing.
  void unload();
  bool unloaded() const { return unloaded_; }

  // The page shown, or null.
  QWidget* currentPage() const { return current_; }

  // The status line's check; tests replace it. Runs off the user-interface
  // thread.
  using ServiceCheck = std::function<Status()>;
  static void setServiceCheck(ServiceCheck check);
  // Whether a service check is still running (tests wait for it).
  bool checkingService() const { return checking_; }

  QWidget* picNavigator = nullptr;
  NavImage* imgSafeList = nullptr;
  NavImage* imgBlocked = nullptr;
  NavImage* imgConfigure = nullptr;
  NavImage* imgReports = nullptr;
  NavImage* imgHelp = nullptr;
  QFrame* fraStatus = nullptr;
  QLabel* lblMessagesProcessed = nullptr;
  QLabel* lblSpamFound = nullptr;
  QLabel* lblSpamReported = nullptr;
  QLabel* lblService = nullptr;
  QWidget* picPage = nullptr;
  QFrame* frmBottomNav = nullptr;
  QLabel* picBottomNav = nullptr;
  QLabel* lblVersion = nullptr;
  QSystemTrayIcon* SysTrayIcon1 = nullptr;
  QMenu* mnuMain = nullptr;
  QAction* mnuShowControl = nullptr;

 signals:
  // A page was loaded (each switch, reloads too).
  void pageLoaded(QWidget* page);
  // The service check finished and the status line shows its result.
  void serviceChecked(bool answers);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  enum class PageKind { kSafeList, kBlocked, kConfigure };
  void switchTo(PageKind kind, const char* procedure);
  void showStatus();
  void SysTrayIcon1_Activated(QSystemTrayIcon::ActivationReason reason);

  clsStyle style_;
  QPointer<QWidget> current_;
  bool unloaded_ = false;
  bool checking_ = false;
  std::thread serviceThread_;
};

}  // namespace ostrella::control
