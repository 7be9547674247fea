// The window style of one top-level window: its frame buttons, title bar,
// sizing frame, tool-window look and stacking band, read and written as
// switches. One object per window; the control panel and the spam alert
// share it.
#pragma once

#include <QPointer>
#include <QWidget>

namespace ostrella {

// Keeps the designed name: forms and callers refer to `clsStyle`.
class clsStyle {
 public:
  clsStyle() = default;

  // The window to manage; a top-level widget (a frame window is fine too).
  void setClient(QWidget* window);
  QWidget* Client() const { return client_; }
  // The native window id, or 0 while the window has none.
  WId hWnd() const;

  // Each switch reads or writes one window flag. Writing keeps the window's
  // place and size and, when it was shown, shows it again (Qt hides a
  // window whose flags change).
  bool ControlBox() const;  // system menu; off also drops the buttons
  void setControlBox(bool on);
  bool MaxButton() const;
  void setMaxButton(bool on);
  bool MinButton() const;
  void setMinButton(bool on);
  bool Titlebar() const;  // caption and frame; off also drops the buttons
  void setTitlebar(bool on);
  bool ToolWindow() const;  // small frame, no taskbar entry
  void setToolWindow(bool on);
  bool WhatsThisButton() const;
  void setWhatsThisButton(bool on);
  bool TopMost() const;  // the topmost stacking band
  void setTopMost(bool on);
  // A sizing frame: off fixes the window at its current size.
  bool Sizable() const;
  void setSizable(bool on);
  // The window never takes the keyboard focus, not even when shown, so a
  // pop-up does not interrupt the user's typing.
  bool NoActivate() const;
  void setNoActivate(bool on);

 private:
  bool hasFlag(Qt::WindowFlags flag) const;
  void setFlag(Qt::WindowFlags flag, bool on);

  QPointer<QWidget> client_;
};

}  // namespace ostrella
