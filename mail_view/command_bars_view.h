// command_bars_view.h - an explorer's command bars drawn as Qt tool bars:
// each visible bar, in order, at its Position; its buttons with caption,
// tooltip and face as its Style asks, popups as a button with a menu. A
// click runs the control's Execute (which raises its Click event). The bars
// are read by member name, so whatever put them there (the add-in, a test)
// is drawn the same way.
#pragma once

#include <QObject>

#include <string>
#include <vector>

#include "platform/automation.h"

class QAction;
class QMainWindow;
class QMenu;
class QToolBar;

namespace ostrella::mailview {

// What is drawn of one control, read from the model; equal descriptions
// draw the same.
struct ControlView {
  automation::ObjectRef control;
  int type = 1;  // 1 button, 10 popup
  std::string caption;
  std::string tooltip;
  int style = 0;  // 0 auto, 1 icon, 2 caption, 3 icon and caption
  bool enabled = true;
  bool beginGroup = false;
  std::string picture;  // image file bytes, "" without a face
  std::vector<ControlView> children;  // a popup's controls (visible ones)
  bool operator==(const ControlView&) const = default;
};

struct BarView {
  std::string name;
  int position = 1;  // 0 left, 1 top, 2 right, 3 bottom
  std::vector<ControlView> controls;  // visible ones, in order
  bool operator==(const BarView&) const = default;
};

// Reads the visible bars of `commandBars` (a CommandBars object) in order.
std::vector<BarView> readCommandBars(const automation::ObjectRef& commandBars);

class CommandBarsView : public QObject {
  Q_OBJECT

 public:
  explicit CommandBarsView(QMainWindow* window);

  // Draws `bars`, replacing what was drawn before (nothing changes on
  // screen when they equal the bars drawn last).
  void show(const std::vector<BarView>& bars);
  // The tool bars drawn, in the order of the bars.
  const std::vector<QToolBar*>& toolBars() const { return toolBars_; }

 private:
  QAction* addButton(QWidget* owner, const ControlView& c);
  QMenu* buildMenu(QWidget* owner, const ControlView& popup);

  QMainWindow* window_;
  std::vector<BarView> shown_;
  std::vector<QToolBar*> toolBars_;
};

}  // namespace ostrella::mailview
