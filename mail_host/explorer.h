// The mail window as an add-in sees it: the Explorer with its command bars,
// its panes (the Outlook Bar: groups of shortcuts to folders) and the
// selection. Reached by member name; the C++ accessors are what the window
// draws from, and the listener (setChangeListener) tells it to redraw.
// These objects live on the user-interface thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mail_host/command_bars.h"
#include "mail_store/objects.h"

namespace ostrella::mailhost {

// A shortcut of the Outlook Bar. Members: Name, Target, SetIcon(path).
class OutlookBarShortcut : public mailstore::ModelObject {
 public:
  OutlookBarShortcut(NotifierRef notifier, Variant target, std::string name);
  const std::string& name() const { return name_; }
  // The folder (or address) the shortcut opens.
  const Variant& target() const { return target_; }
  // The icon file SetIcon named; empty when none.
  const std::string& iconPath() const { return iconPath_; }
  // Sets the icon from the file at `path`; fails when there is no such file.
  Status setIcon(std::string path);

 private:
  NotifierRef notifier_;
  Variant target_;
  std::string name_;
  std::string iconPath_;
};

// A group's shortcuts. Members: Count, Item(i or name), Add(Target, Name,
// [Index]), Remove(i).
class OutlookBarShortcuts : public mailstore::ModelObject {
 public:
  explicit OutlookBarShortcuts(NotifierRef notifier);
  const std::vector<std::shared_ptr<OutlookBarShortcut>>& items() const { return items_; }
  // Adds a shortcut at `index` (from 1), or at the end.
  Result<std::shared_ptr<OutlookBarShortcut>> add(Variant target, std::string name, std::optional<int> index = std::nullopt);

 private:
  NotifierRef notifier_;
  std::vector<std::shared_ptr<OutlookBarShortcut>> items_;
};

// A group of the Outlook Bar. Members: Name, Shortcuts.
class OutlookBarGroup : public mailstore::ModelObject {
 public:
  OutlookBarGroup(NotifierRef notifier, std::string name);
  const std::string& name() const { return name_; }
  const std::shared_ptr<OutlookBarShortcuts>& shortcuts() const { return shortcuts_; }

 private:
  NotifierRef notifier_;
  std::string name_;
  std::shared_ptr<OutlookBarShortcuts> shortcuts_;
};

// The groups. Members: Count, Item(i or name), Add(Name, [Index]).
class OutlookBarGroups : public mailstore::ModelObject {
 public:
  explicit OutlookBarGroups(NotifierRef notifier);
  const std::vector<std::shared_ptr<OutlookBarGroup>>& items() const { return items_; }
  Result<std::shared_ptr<OutlookBarGroup>> add(std::string name, std::optional<int> index = std::nullopt);

 private:
  NotifierRef notifier_;
  std::vector<std::shared_ptr<OutlookBarGroup>> items_;
};

// The Outlook Bar pane. Members: Name ("OutlookBar"), Visible, Contents
// (whose member Groups is the groups).
class OutlookBarPane : public mailstore::ModelObject {
 public:
  explicit OutlookBarPane(NotifierRef notifier);
  bool visible() const { return visible_; }
  const std::shared_ptr<OutlookBarGroups>& groups() const { return groups_; }

 private:
  NotifierRef notifier_;
  bool visible_ = true;
  std::shared_ptr<OutlookBarGroups> groups_;
  ObjectRef contents_;
};

// The panes of a window. Members: Count, Item("OutlookBar" or 1).
class Panes : public mailstore::ModelObject {
 public:
  explicit Panes(std::shared_ptr<OutlookBarPane> outlookBar);

 private:
  std::shared_ptr<OutlookBarPane> outlookBar_;
};

// The selected items. Members: Count, Item(i).
class Selection : public mailstore::ModelObject {
 public:
  Selection();
  const std::vector<ObjectRef>& items() const { return items_; }
  // The window sets what the user selected.
  void set(std::vector<ObjectRef> items) { items_ = std::move(items); }

 private:
  std::vector<ObjectRef> items_;
};

// A mail window. Members: CommandBars, Panes, Selection, CurrentFolder
// (read and set), Caption, Close(). Event Close (no arguments), raised once.
class Explorer : public mailstore::ModelObject,
                 public automation::EventSource,
                 public std::enable_shared_from_this<Explorer> {
 public:
  // A window on the store of `ns`: the built-in bars "Menu Bar" and
  // "Standard", the Outlook Bar with the group "Shortcuts" (holding "Inbox")
  // and "My Shortcuts", the Inbox as current folder.
  explicit Explorer(std::shared_ptr<mailstore::MailNamespace> ns);

  const std::shared_ptr<CommandBars>& commandBars() const { return commandBars_; }
  const std::shared_ptr<OutlookBarPane>& outlookBar() const { return outlookBar_; }
  const std::shared_ptr<Selection>& selection() const { return selection_; }
  // The folder shown; nullptr when the store has none to show.
  const std::shared_ptr<mailstore::MailFolder>& currentFolder() const { return currentFolder_; }
  void setCurrentFolder(std::shared_ptr<mailstore::MailFolder> folder);
  // "<folder> - OstrellaMail".
  std::string caption() const;
  bool closed() const { return closed_; }
  // Raises Close (once) and tells the listener; the window then goes.
  void close();
  // Calls `listener` after any change of what the window shows (bars,
  // controls, Outlook Bar, current folder, closing).
  void setChangeListener(std::function<void()> listener) { notifier_->setListener(std::move(listener)); }

 private:
  NotifierRef notifier_ = std::make_shared<ChangeNotifier>();
  std::shared_ptr<mailstore::MailNamespace> namespace_;
  std::shared_ptr<CommandBars> commandBars_;
  std::shared_ptr<OutlookBarPane> outlookBar_;
  std::shared_ptr<Panes> panes_;
  std::shared_ptr<Selection> selection_;
  std::shared_ptr<mailstore::MailFolder> currentFolder_;
  bool closed_ = false;
};

}  // namespace ostrella::mailhost
