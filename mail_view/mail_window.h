// mail_window.h - the mail program's main window over the user's Maildir:
// the explorer of mail_host made visible. Folder tree, message list and
// preview come from the store; the command bars and the shortcut pane are
// the explorer's, read by member name and drawn again whenever the explorer
// says it changed; what a person selects becomes the explorer's Selection
// and CurrentFolder; PickFolder shows a folder picker; closing the window
// raises the explorer's Close event.
#pragma once

#include <QMainWindow>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail_store/objects.h"
#include "platform/automation.h"

class QFileSystemWatcher;
class QListWidget;
class QPlainTextEdit;
class QTimer;

namespace ostrella::mailhost {
class HostApplication;
class Explorer;
}  // namespace ostrella::mailhost

namespace ostrella::mailview {

class CommandBarsView;
class FolderTree;
class MessageList;

// Builds and shows the main window for `explorer` of `app` and installs the
// store's folder picker; the window deletes itself when closed, after raising
// the explorer's Close event. Needs a QApplication.
QWidget* showMailWindow(std::shared_ptr<mailhost::HostApplication> app,
                        std::shared_ptr<mailhost::Explorer> explorer);

// What the window needs of the explorer beyond its members by name.
struct ExplorerLink {
  // The explorer (CommandBars, Panes, CurrentFolder, Close by name); may be
  // empty: a window of the store alone.
  automation::ObjectRef explorer;
  // Makes the explorer's Selection the given items.
  std::function<void(const std::vector<std::shared_ptr<mailstore::MailItem>>&)> setSelection;
  // Hooks `changed` to the explorer's change notice (bars, controls, panes,
  // current folder); the returned token unhooks when dropped. `changed`
  // may be called on any thread.
  std::function<std::shared_ptr<void>(std::function<void()> changed)> listen;
  // The icon file SetIcon gave a shortcut of the shortcut pane, "" if none.
  std::function<std::string(const automation::ObjectRef& shortcut)> shortcutIcon;
  // Whether the explorer was closed (from its side: the window then goes).
  std::function<bool()> closed;
};

// The link of a mail_host explorer.
ExplorerLink linkOf(std::shared_ptr<mailhost::Explorer> explorer);

class MailWindow : public QMainWindow {
  Q_OBJECT

 public:
  // A window over the store of `mapi` for `link`'s explorer. Sets the
  // store's PickFolder hook until the window ends. `pollMs`: how often the
  // store is read again while a folder cannot be watched (0: never).
  MailWindow(std::shared_ptr<mailstore::MailNamespace> mapi, ExplorerLink link, int pollMs = 3000,
             QWidget* parent = nullptr);
  ~MailWindow() override;

  FolderTree* folderTree() const { return folders_; }
  MessageList* messageList() const { return messages_; }
  QPlainTextEdit* preview() const { return preview_; }
  QListWidget* shortcutList() const { return shortcuts_; }
  CommandBarsView* commandBars() const { return bars_; }

  // Shows the folder with `entryId` (tree row, messages, title, the
  // explorer's CurrentFolder); false when the store has no such folder.
  bool showFolder(const std::string& entryId);
  // The folder shown, or nullptr.
  std::shared_ptr<mailstore::MailFolder> currentFolder() const;

 public slots:
  // Reads the explorer again: command bars, shortcut pane, current folder.
  void readExplorer();
  // Reads the store again: folders and the shown folder's messages.
  void readStore();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void folderSelected();
  void messagesSelected();
  void readShortcuts();
  void watchFolder();
  void updateTitle();

  std::shared_ptr<mailstore::MailNamespace> mapi_;
  ExplorerLink link_;
  std::shared_ptr<void> listening_;
  FolderTree* folders_ = nullptr;
  MessageList* messages_ = nullptr;
  QPlainTextEdit* preview_ = nullptr;
  QListWidget* shortcuts_ = nullptr;
  CommandBarsView* bars_ = nullptr;
  QFileSystemWatcher* watcher_ = nullptr;
  QTimer* storeTimer_ = nullptr;  // coalesces file-change notices
  QTimer* pollTimer_ = nullptr;   // only while a watch could not be set
  std::shared_ptr<std::atomic<bool>> explorerPending_;
  bool closed_ = false;
};

}  // namespace ostrella::mailview
