// command_bars_view.cpp - the explorer's command bars as Qt tool bars.
#include "mail_view/command_bars_view.h"

#include <QAction>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QToolBar>
#include <QToolButton>

namespace ostrella::mailview {

namespace {

using automation::ObjectRef;
using automation::Variant;

// Control Type value of a popup; a popup has its children read and is drawn as a menu, never as a
// plain action.
constexpr int kControlPopup = 10;
// Style values matched in buttonStyleOf; Style 0 and any other value fall to the default case,
// which draws like Style 1.
constexpr int kStyleIcon = 1;
constexpr int kStyleCaption = 2;
constexpr int kStyleIconAndCaption = 3;

// A property read by name; `fallback` when the object lacks it.
Variant property(const ObjectRef& o, std::string_view name) {
  // A failed call, such as a member the object lacks, gives an empty Variant, which number and
  // flag then treat as absent.
  auto v = o->call(name);
  return v ? *v : Variant();
}
// A missing property or one that does not convert to text gives "".
std::string text(const ObjectRef& o, std::string_view name) { return property(o, name).toString().valueOr(""); }
// An absent property and one that fails to convert to int32 both give `fallback`; for example, a
// control without Type reads as 1, a button.
int number(const ObjectRef& o, std::string_view name, int fallback) {
  auto v = property(o, name);
  return v.isEmpty() ? fallback : v.toInt32().valueOr(fallback);
}
bool flag(const ObjectRef& o, std::string_view name, bool fallback) {
  auto v = property(o, name);
  return v.isEmpty() ? fallback : v.toBool().valueOr(fallback);
}
// Only an object-typed value becomes a reference; anything else, including a missing member, gives
// nullptr, which members() reads as an empty collection.
ObjectRef object(const ObjectRef& o, std::string_view name) {
  auto v = property(o, name);
  return v.type() == Variant::Type::kObject ? v.asObject() : nullptr;
}

// The members of a collection (Count, Item(i) from 1).
std::vector<ObjectRef> members(const ObjectRef& collection) {
  std::vector<ObjectRef> out;
  if (!collection) return out;
  // A missing or unreadable Count gives 0, so the loop does not run.
  const int count = number(collection, "Count", 0);
  for (int i = 1; i <= count; ++i) {
    auto v = collection->call("Item", {std::int32_t{i}});
    // Items whose call fails or that are not objects are skipped, so the result can hold fewer
    // than Count entries.
    if (v && v->type() == Variant::Type::kObject && v->asObject()) out.push_back(v->asObject());
  }
  return out;
}

// Reads the visible controls of a Controls collection recursively, and a hidden control drops out
// with its whole subtree. A popup takes its children from its own Controls and keeps no picture;
// any other control takes its Picture as face bytes.
std::vector<ControlView> readControls(const ObjectRef& controls) {
  std::vector<ControlView> out;
  for (const auto& c : members(controls)) {
    // A control without Visible counts as visible here, unlike a bar in readCommandBars, which
    // counts as hidden.
    if (!flag(c, "Visible", true)) continue;
    ControlView v;
    v.control = c;
    v.type = number(c, "Type", 1);
    v.caption = text(c, "Caption");
    v.tooltip = text(c, "TooltipText");
    v.style = number(c, "Style", 0);
    v.enabled = flag(c, "Enabled", true);
    v.beginGroup = flag(c, "BeginGroup", false);
    if (v.type == kControlPopup) {
      v.children = readControls(object(c, "Controls"));
    } else {
      v.picture = text(c, "Picture");
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Captions mark their access key with "&"; a tooltip of nothing shows the
// caption without it, as the mail program does.
QString captionOf(const ControlView& c) { return QString::fromStdString(c.caption); }
QString tooltipOf(const ControlView& c) {
  if (!c.tooltip.empty()) return QString::fromStdString(c.tooltip);
  // Every '&' goes, not just the access-key mark: "&Send & Receive" with no tooltip becomes "Send
  // Receive".
  return QString::fromStdString(c.caption).remove(QLatin1Char('&'));
}

// Picture is decoded as image file bytes with Qt's format detection; empty or undecodable bytes
// give a null icon, so the control is drawn by its caption.
QIcon faceOf(const ControlView& c) {
  if (c.picture.empty()) return {};
  QPixmap face;
  if (!face.loadFromData(reinterpret_cast<const uchar*>(c.picture.data()), static_cast<uint>(c.picture.size())))
    return {};
  return QIcon(face);
}

// Position 1, 4 and any value not listed land at the top; readCommandBars has already dropped
// positions above 4.
Qt::ToolBarArea areaOf(int position) {
  switch (position) {
    case 0: return Qt::LeftToolBarArea;
    case 2: return Qt::RightToolBarArea;
    case 3: return Qt::BottomToolBarArea;
    default: return Qt::TopToolBarArea;  // top, and floating bars
  }
}

// Without a face every style falls back to text only, so no button is drawn blank; for example,
// Style 3 with a picture gives text beside the icon, and without one text only.
Qt::ToolButtonStyle buttonStyleOf(const ControlView& c, bool hasFace) {
  switch (c.style) {
    case kStyleIcon: return hasFace ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextOnly;
    case kStyleCaption: return Qt::ToolButtonTextOnly;
    case kStyleIconAndCaption: return hasFace ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextOnly;
    default: return hasFace ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextOnly;
  }
}

// Runs the control's Click handlers. The control is held for the call, so
// a handler that deletes it (or its bar) does not pull it away mid-call.
void execute(const ObjectRef& control) {
  ObjectRef held = control;
  (void)held->call("Execute");
}

}  // namespace

// A bar without Visible counts as hidden, and one without Position goes to 1, the top.
std::vector<BarView> readCommandBars(const ObjectRef& commandBars) {
  std::vector<BarView> out;
  for (const auto& bar : members(commandBars)) {
    if (!flag(bar, "Visible", false)) continue;
    const int position = number(bar, "Position", 1);
    if (position > 4) continue;  // a shortcut menu's bar is no tool bar
    BarView v;
    v.name = text(bar, "Name");
    v.position = position;
    v.controls = readControls(object(bar, "Controls"));
    // An empty bar (the built-in ones the window starts with) takes no room.
    if (v.controls.empty()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// The window is the QObject parent, so this view is deleted with it.
CommandBarsView::CommandBarsView(QMainWindow* window) : QObject(window), window_(window) {}

// Builds one action for a non-popup control, owned by `owner`; the icon shows in menus only when
// the control has a face.
QAction* CommandBarsView::addButton(QWidget* owner, const ControlView& c) {
  const QIcon face = faceOf(c);
  auto* action = new QAction(face, captionOf(c), owner);
  action->setToolTip(tooltipOf(c));
  action->setEnabled(c.enabled);
  action->setIconVisibleInMenu(!face.isNull());
  // The lambda captures this copy of the reference, not `c`, whose vector need not outlive the
  // action.
  ObjectRef control = c.control;
  // Queued: the handler may change or delete the bars, which redraws them
  // and so deletes this action; it must not run inside the action's signal.
  connect(action, &QAction::triggered, this, [control] { execute(control); }, Qt::QueuedConnection);
  return action;
}

// Builds a popup's menu recursively; each submenu is parented to the menu that holds it, so
// deleting the top menu's owner deletes the whole tree.
QMenu* CommandBarsView::buildMenu(QWidget* owner, const ControlView& popup) {
  auto* menu = new QMenu(captionOf(popup), owner);
  for (const auto& c : popup.children) {
    // A group start becomes a separator only after some entry; BeginGroup on the first control
    // adds none.
    if (c.beginGroup && !menu->isEmpty()) menu->addSeparator();
    if (c.type == kControlPopup) {
      QMenu* sub = buildMenu(menu, c);
      sub->setEnabled(c.enabled);
      menu->addMenu(sub);
    } else {
      QAction* a = addButton(menu, c);
      // Style 2, caption only, also hides the face inside menus.
      if (c.style == kStyleCaption) a->setIconVisibleInMenu(false);
      menu->addAction(a);
    }
  }
  return menu;
}

// Returns early only when the descriptions equal those drawn last and one tool bar still exists
// for each bar; otherwise every tool bar is rebuilt.
void CommandBarsView::show(const std::vector<BarView>& bars) {
  if (bars == shown_ && toolBars_.size() == bars.size()) return;
  shown_ = bars;
  // Old bars leave the window at once but are deleted through the event loop, so a tool bar still
  // on the call stack is not destroyed under it.
  for (QToolBar* old : toolBars_) {
    window_->removeToolBar(old);
    old->deleteLater();
  }
  toolBars_.clear();
  for (const auto& bar : bars) {
    auto* toolBar = new QToolBar(QString::fromStdString(bar.name), window_);
    // The object name "commandBar:" plus the bar's name lets a bar be found with findChild; two
    // bars with the same name get the same object name.
    toolBar->setObjectName(QStringLiteral("commandBar:") + QString::fromStdString(bar.name));
    toolBar->setMovable(false);
    for (const auto& c : bar.controls) {
      if (c.beginGroup && !toolBar->actions().isEmpty()) toolBar->addSeparator();
      if (c.type == kControlPopup) {
        // A popup goes in as a widget with an instant menu, text only, so a click anywhere on it
        // opens the menu instead of running an action.
        auto* button = new QToolButton(toolBar);
        button->setText(captionOf(c));
        button->setToolTip(tooltipOf(c));
        button->setEnabled(c.enabled);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setMenu(buildMenu(button, c));
        button->setObjectName(QStringLiteral("popup:") + captionOf(c));
        toolBar->addWidget(button);
      } else {
        QAction* a = addButton(toolBar, c);
        toolBar->addAction(a);
        // The style is set only after addAction, because widgetForAction finds the button Qt made
        // for the action only from then on.
        if (auto* button = qobject_cast<QToolButton*>(toolBar->widgetForAction(a)))
          button->setToolButtonStyle(buttonStyleOf(c, !a->icon().isNull()));
      }
    }
    window_->addToolBar(areaOf(bar.position), toolBar);
    toolBars_.push_back(toolBar);
  }
}

}  // namespace ostrella::mailview
