// A Qt view of the stand-in mail program's headless windows, so a person can
// look at them: the toolbar another library put into the folder bar (texts,
// icons, enabled state), the folder tree, the message list, the focus and
// the open dialogs. It owns no state of its own: refresh() reads the window
// system again, and what a person does in the view goes to the headless
// windows as the program's own controls would take it (a toolbar click,
// a tree item selected, list items selected), followed by a pump.
//
// Everything here runs on the thread that owns the headless windows.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/common_controls.h"
#include "sim/express/express_windows.h"

class QDockWidget;
class QLabel;
class QListWidget;
class QToolBar;
class QTreeWidget;

namespace ostrella::sim {

// What the view shows, read from the window system; two equal snapshots
// mean nothing changed on screen.
struct ViewSnapshot {
  struct Button {
    int command = 0;
    std::string text;
    std::string icon;  // image bytes (PNG), "" without an icon
    bool enabled = false;
    bool separator = false;
    bool operator==(const Button&) const = default;
  };
  struct Folder {
    win::HTREEITEM item = 0;
    int depth = 0;
    std::string name;
    bool selected = false;
    bool operator==(const Folder&) const = default;
  };
  struct Message {
    std::string subject;
    std::string sender;
    bool selected = false;
    bool operator==(const Message&) const = default;
  };
  std::string title;
  win::HWND toolbar = 0;
  std::vector<Button> buttons;
  std::vector<Folder> folders;  // depth-first, parents before children
  std::vector<Message> messages;
  std::string focus;                 // the window with the focus, described
  std::vector<std::string> dialogs;  // open "#32770" top-level windows
  bool operator==(const ViewSnapshot&) const = default;
};

// Reads the snapshot of `windows` from the window system.
ViewSnapshot readSnapshot(const ExpressWindows& windows);

class ExpressView : public QMainWindow {
  Q_OBJECT

 public:
  // Shows `windows`; `pump` runs the program's waiting messages and is
  // called after every action of the person, before the view reads again.
  ExpressView(ExpressWindows& windows, std::function<void()> pump, QWidget* parent = nullptr);

  // Reads the window system again; rebuilds the widgets when anything
  // changed, leaving them alone (scroll position, hover) otherwise.
  void refresh();

  const ViewSnapshot& snapshot() const { return shown_; }
  QToolBar* folderBar() const { return folderBar_; }
  QTreeWidget* folderTree() const { return folders_; }
  QTreeWidget* messageList() const { return messages_; }
  QLabel* folderTitle() const { return folderTitle_; }
  QLabel* focusLine() const { return focusLine_; }
  QListWidget* dialogList() const { return dialogs_; }

 private:
  void rebuild(const ViewSnapshot& s);
  void afterInput();
  void folderPicked();
  void messagesPicked();

  ExpressWindows& windows_;
  std::function<void()> pump_;
  ViewSnapshot shown_;
  bool shownOnce_ = false;
  bool rebuilding_ = false;
  QToolBar* folderBar_ = nullptr;
  QLabel* folderTitle_ = nullptr;
  QTreeWidget* folders_ = nullptr;
  QTreeWidget* messages_ = nullptr;
  QLabel* focusLine_ = nullptr;
  QDockWidget* dialogDock_ = nullptr;
  QListWidget* dialogs_ = nullptr;
};

}  // namespace ostrella::sim
