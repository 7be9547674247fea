// The stand-in mail program's windows, on the headless window system: the
// main window with its folder bar, folder tree, message list and preview,
// and the dialogs its keyboard shortcuts open:
//
//   Alt+Enter        the selected message's property sheet ("#32770" with a
//                    "SysTabControl32" that takes the focus and a "General"
//                    page; the "Details" page is made when first shown)
//   Ctrl+Tab         next page of the property sheet
//   Alt+M            on the Details page: the message source window
//                    ("#32770" whose "Edit" holds the raw message)
//   Ctrl+A, Ctrl+C   in the source: select all, copy to the clipboard
//   Alt+F4           closes the top window; the focus goes back
//   Ctrl+Shift+V     "Move" dialog: a "Folder List" tree that takes the
//                    focus; Enter moves the selected messages to the
//                    selected folder
//   Ctrl+Shift+E     "Create Folder" dialog: an "Edit" that takes the focus
//                    and a "Folder List" tree; Enter makes the folder below
//                    the selected tree item
//   Escape           closes a dialog
//
// One instance per process: window procedures reach it through a static.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common_controls.h"
#include "platform/window_system.h"
#include "sim/express/express_store.h"

namespace ostrella::sim {

// The window classes and titles the program's windows carry.
inline constexpr std::string_view kBrowserClass = "Outlook Express Browser Class";
inline constexpr std::string_view kBrowserTitle = "Outlook Express";
inline constexpr std::string_view kFolderBarFrameClass = "FolderBar Frame";
inline constexpr std::string_view kFolderBarWindowClass = "FolderBar Window";
inline constexpr std::string_view kNavigationPaneClass = "Outlook Express Navigation Pane";
inline constexpr std::string_view kPaneFrameClass = "Outlook Express Pane Frame";
inline constexpr std::string_view kPaneFrameTitle = "Folders";
inline constexpr std::string_view kThorTreeClass = "ThorTreeViewWndClass";
inline constexpr std::string_view kFolderListTitle = "Folder List";
inline constexpr std::string_view kMessageViewClass = "Outlook Express Message View";
inline constexpr std::string_view kMessageListClass = "ATL:SysListView32";
inline constexpr std::string_view kMessageListTitle = "Outlook Express Message List";
inline constexpr std::string_view kPreviewClass = "Internet Explorer_Server";
inline constexpr std::string_view kCreateFolderTitle = "Create Folder";
inline constexpr std::string_view kMoveTitle = "Move";
inline constexpr std::string_view kSourceTitle = "Message Source";

class ExpressWindows {
 public:
  // Makes the main window for `store`, shows it with the Inbox open and the
  // focus in the message list. One at a time per process.
  explicit ExpressWindows(ExpressStore& store);
  ~ExpressWindows();
  ExpressWindows(const ExpressWindows&) = delete;
  ExpressWindows& operator=(const ExpressWindows&) = delete;

  win::HWND mainWindow() const { return main_; }
  win::HWND folderTree() const { return tree_; }
  win::HWND messageList() const { return list_; }
  win::HWND folderBarFrame() const { return folderBarFrame_; }
  win::HWND preview() const { return preview_; }

  // The folder whose messages the list shows.
  FolderId currentFolder() const { return current_; }
  // Opens `folder` by selecting its tree item (as a click would).
  bool openFolder(FolderId folder);
  // Rebuilds the folder tree and the list from the store (after a fetch,
  // a move, a new folder), keeping the open folder when it still exists.
  void refresh();

  // The program's keyboard shortcuts, looked at before a key message is
  // dispatched (as an accelerator table is); true when one was taken.
  bool preTranslate(const win::MSG& msg);
  // Runs every message waiting on this thread, shortcuts included, until
  // none is left.
  void pump();

 private:
  void fillTree(win::HWND tree);
  void showFolder(FolderId folder);
  void openPropertySheet();
  void showDetailsPage();
  void openSource();
  void openMoveDialog();
  void openCreateFolderDialog();
  void finishMove();
  void finishCreateFolder();
  static win::LRESULT treeParentProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);

  ExpressStore& store_;
  win::HWND main_ = 0, folderBarFrame_ = 0, folderBarWindow_ = 0, tree_ = 0, listParent_ = 0, list_ = 0, preview_ = 0;
  win::HWND sheet_ = 0, sheetTab_ = 0, detailsPage_ = 0, source_ = 0, sourceEdit_ = 0;
  win::HWND moveDialog_ = 0, moveTree_ = 0, createDialog_ = 0, createEdit_ = 0, createTree_ = 0;
  std::vector<MessageId> shown_;  // the list's items, in order
  FolderId current_ = 0;
};

// Presses `chord` ("alt+enter", "ctrl+shift+v", "f4", "a") as key-down and
// key-up inputs with their scan codes, modifiers around the key; false for
// a name it does not know.
bool pressChord(std::string_view chord);
// Types `text` (letters, digits, blank) as key presses, capitals with Shift.
bool typeText(std::string_view text);

// The value of the first header line `name` ("From", "Subject") of a raw
// message, unfolded; "" when absent.
std::string headerValue(std::string_view message, std::string_view name);

}  // namespace ostrella::sim
