// The control panel's view when a display exists: what the windows do that
// is built so far. Notices are message boxes that do not block start-up.
#pragma once

#include "control/control_panel.h"

namespace ostrella::control {

class DesktopView : public ControlPanelView {
 public:
  // Shows a warning message box (object name "frmNotice") and returns at
  // once; the box deletes itself when closed. Needs a QApplication.
  void showNotice(const std::string& title, const std::string& text) override;
};

}  // namespace ostrella::control
