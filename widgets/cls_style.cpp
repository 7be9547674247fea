// The window style switches, mapped onto Qt's window flags.
#include "widgets/cls_style.h"

namespace ostrella {

void clsStyle::setClient(QWidget* window) {
  Q_ASSERT(window == nullptr || window->isWindow());
  client_ = window;
}

WId clsStyle::hWnd() const {
  return client_ && client_->testAttribute(Qt::WA_WState_Created) ? client_->winId() : 0;
}

bool clsStyle::hasFlag(Qt::WindowFlags flag) const {
  return client_ && (client_->windowFlags() & flag) == flag;
}

void clsStyle::setFlag(Qt::WindowFlags flag, bool on) {
  if (!client_) return;
  Qt::WindowFlags flags = client_->windowFlags();
  // Without this hint Qt ignores the button hints and draws the
  // window-manager's default frame.
  flags |= Qt::CustomizeWindowHint;
  const Qt::WindowFlags wanted = on ? (flags | flag) : (flags & ~flag);
  if (wanted == client_->windowFlags()) return;
  const bool wasVisible = client_->isVisible();
  const QRect geometry = client_->geometry();
  client_->setWindowFlags(wanted);
  client_->setGeometry(geometry);
  if (wasVisible) client_->show();
}

bool clsStyle::ControlBox() const { return hasFlag(Qt::WindowSystemMenuHint); }
// Without a system menu a frame shows no buttons either, and Qt puts the
// menu back while a button hint is set: off clears them all.
void clsStyle::setControlBox(bool on) {
  setFlag(on ? Qt::WindowFlags(Qt::WindowSystemMenuHint)
             : Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint,
          on);
}
bool clsStyle::MaxButton() const { return hasFlag(Qt::WindowMaximizeButtonHint); }
void clsStyle::setMaxButton(bool on) { setFlag(Qt::WindowMaximizeButtonHint, on); }
bool clsStyle::MinButton() const { return hasFlag(Qt::WindowMinimizeButtonHint); }
void clsStyle::setMinButton(bool on) { setFlag(Qt::WindowMinimizeButtonHint, on); }
bool clsStyle::Titlebar() const { return client_ && !hasFlag(Qt::FramelessWindowHint); }
void clsStyle::setTitlebar(bool on) {
  if (!client_) return;
  // Qt drops the frameless hint while any button hint is set, so a window
  // without a title bar loses its buttons too (they would have no place).
  constexpr Qt::WindowFlags kCaption = Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                       Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                       Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint;
  if (on) {
    setFlag(Qt::FramelessWindowHint, false);
    setFlag(Qt::WindowTitleHint, true);
  } else {
    setFlag(kCaption, false);
    setFlag(Qt::FramelessWindowHint, true);
  }
}
bool clsStyle::WhatsThisButton() const { return hasFlag(Qt::WindowContextHelpButtonHint); }
void clsStyle::setWhatsThisButton(bool on) { setFlag(Qt::WindowContextHelpButtonHint, on); }
bool clsStyle::TopMost() const { return hasFlag(Qt::WindowStaysOnTopHint); }
void clsStyle::setTopMost(bool on) { setFlag(Qt::WindowStaysOnTopHint, on); }

// Qt::Tool shares bits with Qt::Window, so the type is compared whole.
bool clsStyle::ToolWindow() const { return client_ && client_->windowType() == Qt::Tool; }
void clsStyle::setToolWindow(bool on) {
  if (!client_ || ToolWindow() == on) return;
  const Qt::WindowFlags hints = client_->windowFlags() & ~Qt::WindowType_Mask;
  const bool wasVisible = client_->isVisible();
  const QRect geometry = client_->geometry();
  client_->setWindowFlags(hints | (on ? Qt::Tool : Qt::Window));
  client_->setGeometry(geometry);
  if (wasVisible) client_->show();
}

bool clsStyle::Sizable() const {
  return client_ && client_->minimumSize() != client_->maximumSize();
}
void clsStyle::setSizable(bool on) {
  if (!client_) return;
  if (on) {
    client_->setMinimumSize(0, 0);
    client_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    client_->setFixedSize(client_->size());
  }
}

bool clsStyle::NoActivate() const {
  return hasFlag(Qt::WindowDoesNotAcceptFocus) && client_->testAttribute(Qt::WA_ShowWithoutActivating);
}
void clsStyle::setNoActivate(bool on) {
  if (!client_) return;
  client_->setAttribute(Qt::WA_ShowWithoutActivating, on);
  setFlag(Qt::WindowDoesNotAcceptFocus, on);
}

}  // namespace ostrella
