// The control panel's view when a display exists: the main window (hidden
// until asked for) with its tray icon, the Spam-folder notice, and notices
// as message boxes that do not block start-up.
#pragma once

#include <memory>

#include "control/control_panel.h"

namespace ostrella::control {

class frmMain;

class DesktopView : public ControlPanelView {
 public:
  DesktopView();
  ~DesktopView() override;

  // Loads the main window, hidden, with its tray icon. Needs a QApplication.
  void loadMainWindow() override;
  // Shows the main window normally and brings it forward (loading it first
  // if needed); nothing after unload.
  void restoreWindow() override;
  // Shows frmSpamFolderCreated, not modal; returns true.
  bool showSpamFolderCreated() override;
  // The main window's real unload: the tray icon goes, the window closes.
  void unload() override;
  // Shows a warning message box (object name "frmNotice") and returns at
  // once; the box deletes itself when closed. Needs a QApplication.
  void showNotice(const std::string& title, const std::string& text) override;

  // The main window, or null before loadMainWindow().
  frmMain* mainWindow() const { return main_.get(); }

 private:
  std::unique_ptr<frmMain> main_;
};

}  // namespace ostrella::control
