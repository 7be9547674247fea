// The stand-in mail program's windows and keyboard shortcuts.
#include "sim/express/express_windows.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/ascii.h"

namespace ostrella::sim {

using namespace win;

namespace {

// The one live instance, set by the constructor and cleared by the destructor. The static
// tree-parent procedure reaches the folder tree and showFolder through it, and does nothing while
// it is null.
ExpressWindows* gApp = nullptr;

LRESULT plainProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProc(h, msg, w, l); }

void registerClasses() {
  for (auto name : {kFolderBarFrameClass, kFolderBarWindowClass, kNavigationPaneClass, kPaneFrameClass,
                    kMessageViewClass, kPreviewClass}) {
    RegisterClass(name, plainProc);
  }
  // The message list is the list view under the name its framework gives it.
  RegisterClass(kMessageListClass, classProcedure(WC_LISTVIEW));
}

// Makes a visible child at a fixed 100 by 100 size. `id` is the control identifier and stays 0
// unless the control must be told apart; the main tree uses 1 and the message list 2.
HWND child(HWND parent, std::string_view cls, std::string_view title, int id = 0) {
  return CreateWindowEx(0, cls, title, WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent, id);
}

// Scan codes of the keys the program and its tests press.
struct Key {
  std::uint16_t vk;
  std::uint16_t scan;
};
// Built once, on first use. Names are lower case only, which is why pressChord lowers the chord
// before looking pieces up.
const std::map<std::string, Key>& keyNames() {
  static const std::map<std::string, Key> names = [] {
    std::map<std::string, Key> m{{"enter", {VK_RETURN, 28}}, {"tab", {VK_TAB, 15}},     {"escape", {VK_ESCAPE, 1}},
                                 {"space", {' ', 57}},       {"delete", {VK_DELETE, 83}}, {"f4", {VK_F4, 62}},
                                 {"shift", {VK_SHIFT, 42}},  {"ctrl", {VK_CONTROL, 29}}, {"alt", {VK_MENU, 56}}};
    const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const std::uint16_t firstScan[] = {16, 30, 44};
    for (int r = 0; r < 3; ++r) {
      for (std::size_t i = 0; rows[r][i]; ++i) {
        char c = rows[r][i];
        // Each letter gets its upper-case virtual key and a scan code counted along its row from
        // that row's first code. So "w", second in the first row, gets 16 + 1 = 17, and "a", first
        // in the second row, gets 30.
        m[std::string(1, c)] = Key{static_cast<std::uint16_t>(ascii::toUpper(c)), static_cast<std::uint16_t>(firstScan[r] + i)};
      }
    }
    // Digits 1 to 9 get scan codes 2 to 10; for example "3" gets the virtual key '3' and scan code
    // 3 + 1 = 4.
    for (int d = 1; d <= 9; ++d) m[std::to_string(d)] = Key{static_cast<std::uint16_t>('0' + d), static_cast<std::uint16_t>(d + 1)};
    m["0"] = Key{'0', 11};
    return m;
  }();
  return names;
}

// A key-down when `up` is false and a key-up otherwise; pressChord puts these in order to form a
// chord.
INPUT keyInput(Key k, bool up) {
  INPUT in;
  in.ki.wVk = k.vk;
  in.ki.wScan = k.scan;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

std::string fromHeader(std::string_view message) { return headerValue(message, "From"); }

// Centres a dialog over its owner, as dialogs place themselves when shown.
void placeDialog(HWND dialog) {
  RECT owner, self;
  // Leaves the dialog where it was created when either rectangle cannot be read, such as when
  // there is no owner window.
  if (!GetWindowRect(GetWindow(dialog, GW_OWNER), &owner) || !GetWindowRect(dialog, &self)) return;
  // For an 800 by 600 owner at the origin and a 400 by 450 sheet, x = (800 - 400) / 2 = 200 and y
  // = (600 - 450) / 2 = 75.
  int x = owner.left + ((owner.right - owner.left) - (self.right - self.left)) / 2;
  int y = owner.top + ((owner.bottom - owner.top) - (self.bottom - self.top)) / 2;
  SetWindowPos(dialog, 0, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

}  // namespace

// Walks the header one line at a time, dropping a trailing carriage return, and stops at the first
// empty line so body text never matches. A line matches only when the name (ASCII case ignored) is
// followed straight by a colon, so "Subject :" is not "Subject". Continuation lines starting with
// a blank or tab are trimmed and joined with one blank: "Subject: Hi\r\n there\r\n" gives "Hi
// there".
std::string headerValue(std::string_view message, std::string_view name) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    std::string_view line = message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header
    if (line.size() > name.size() && line[name.size()] == ':' && ascii::equalsIgnoreCase(line.substr(0, name.size()), name)) {
      std::string value(ascii::trimBlanks(line.substr(name.size() + 1)));
      // Folded continuation lines belong to the value.
      while (end != std::string_view::npos && end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
        std::size_t next = message.find('\n', end + 1);
        std::string_view more = message.substr(end + 1, next == std::string_view::npos ? std::string_view::npos : next - end - 1);
        if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
        value += " ";
        value += ascii::trimBlanks(more);
        end = next;
      }
      return value;
    }
    // The last line had no newline, so nothing is left to read.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {};
}

// Every piece but the last is a modifier and the last is the key. So "ctrl+shift+v" presses Ctrl,
// Shift and V, then releases V, Shift and Ctrl. An unknown piece anywhere returns false before any
// input is sent, and all inputs go out in one SendInput call.
bool pressChord(std::string_view chord) {
  std::vector<Key> modifiers;
  std::optional<Key> key;
  const std::string lowered = ascii::lower(chord);  // the pieces view into it
  for (auto piece : ascii::split(lowered, '+')) {
    auto it = keyNames().find(std::string(piece));
    if (it == keyNames().end()) return false;
    // Each new piece turns the key found before it into a modifier.
    if (key) modifiers.push_back(*key);
    key = it->second;
  }
  // A chord that yields no pieces sends nothing.
  if (!key) return false;
  std::vector<INPUT> inputs;
  for (const auto& m : modifiers) inputs.push_back(keyInput(m, false));
  inputs.push_back(keyInput(*key, false));
  inputs.push_back(keyInput(*key, true));
  // Modifiers are released in the reverse of the order they were pressed.
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) inputs.push_back(keyInput(*m, true));
  SendInput(inputs);
  return true;
}

// Stops at the first character with no key name, such as punctuation or a newline, and returns
// false; the characters before it have already been typed. Lower-case letters and digits are
// pressed by their own names.
bool typeText(std::string_view text) {
  for (char c : text) {
    bool ok;
    if (c >= 'A' && c <= 'Z') {
      // Capitals are pressed as Shift with the lower-case letter, because the key table holds
      // lower-case names only.
      ok = pressChord(std::string("shift+") + ascii::toLower(c));
    } else if (c == ' ') {
      ok = pressChord("space");
    } else {
      ok = pressChord(std::string(1, c));
    }
    if (!ok) return false;
  }
  return true;
}

ExpressWindows::ExpressWindows(ExpressStore& store) : store_(store) {
  // Set before any window exists, so the selection notification raised while the Inbox is opened
  // below already finds this instance.
  gApp = this;
  registerClasses();
  RegisterClass(kBrowserClass, plainProc);
  // The tree's parent runs treeParentProc, so a selection change in the folder tree shows that
  // folder's messages.
  RegisterClass(kThorTreeClass, treeParentProc);
  main_ = CreateWindowEx(0, kBrowserClass, kBrowserTitle, 0, 0, 0, 800, 600, 0, 0);
  folderBarFrame_ = child(main_, kFolderBarFrameClass, "");
  folderBarWindow_ = child(folderBarFrame_, kFolderBarWindowClass, "");
  HWND pane = child(main_, kNavigationPaneClass, "");
  HWND frame = child(pane, kPaneFrameClass, kPaneFrameTitle);
  HWND thor = child(frame, kThorTreeClass, "");
  // Nesting: main window, navigation pane, pane frame, tree parent, then the tree itself.
  tree_ = child(thor, WC_TREEVIEW, kFolderListTitle, 1);
  listParent_ = child(main_, kMessageViewClass, "");
  list_ = child(listParent_, kMessageListClass, kMessageListTitle, 2);
  preview_ = child(listParent_, kPreviewClass, "");
  // Filled before openFolder, which finds the Inbox by searching the tree's items.
  fillTree(tree_);
  ShowWindow(main_, SW_SHOW);
  openFolder(store_.inbox());
  SetFocus(list_);
}

ExpressWindows::~ExpressWindows() {
  // The check skips a main window that has already been destroyed.
  if (IsWindow(main_)) DestroyWindow(main_);
  gApp = nullptr;
}

// Each item's parameter is its folder id, which openFolder, treeParentProc, finishMove and
// finishCreateFolder read back. It fills the main tree and both dialog trees.
void ExpressWindows::fillTree(HWND tree) {
  TreeView_DeleteAllItems(tree);
  std::map<FolderId, HTREEITEM> items;
  for (const auto& f : store_.folders()) {  // parents come before children
    // Relies on the store listing parents before their children. A parent id not seen yet looks up
    // as a null item and puts the folder at the top level, as a parent of 0 does.
    HTREEITEM parent = f.parent ? items[f.parent] : 0;
    items[f.id] = TreeView_InsertItem(tree, parent, f.name, static_cast<LPARAM>(f.id));
  }
}

bool ExpressWindows::openFolder(FolderId folder) {
  // Find the item whose parameter is the folder, depth-first.
  std::vector<HTREEITEM> stack{TreeView_GetRoot(tree_)};
  while (!stack.empty()) {
    HTREEITEM item = stack.back();
    stack.pop_back();
    if (!item) continue;
    if (static_cast<FolderId>(TreeView_GetItemParam(tree_, item)) == folder) {
      // Selecting the item that is already selected raises no change, so in that case the list is
      // filled directly.
      if (TreeView_GetSelection(tree_) == item) showFolder(folder);
      TreeView_SelectItem(tree_, item);  // the tree's parent shows it
      return true;
    }
    // The child is pushed last so it is popped first: the search goes down a branch before the
    // next sibling. Null sibling and child handles are popped and skipped.
    stack.push_back(TreeView_GetNextSibling(tree_, item));
    stack.push_back(TreeView_GetChild(tree_, item));
  }
  // No item carries the folder, so the list is left as it was.
  return false;
}

// Rebuilds the list in the store's order, and shown_ holds the same message ids index for index.
// Column 0 gets the Subject and column 1 the From value; a message whose bytes are unavailable
// gets empty text in both.
void ExpressWindows::showFolder(FolderId folder) {
  current_ = folder;
  ListView_DeleteAllItems(list_);
  shown_.clear();
  for (const auto& m : store_.messages(folder)) {
    auto bytes = store_.messageBytes(m.id);
    std::string text = bytes ? *bytes : std::string();
    int index = ListView_InsertItem(list_, static_cast<int>(shown_.size()), headerValue(text, "Subject"), static_cast<LPARAM>(m.id));
    ListView_SetItemText(list_, index, 1, fromHeader(text));
    shown_.push_back(m.id);
  }
}

void ExpressWindows::refresh() {
  FolderId keep = current_;
  // Rebuilding the tree drops its selection, so openFolder below selects the item again and the
  // notification refills the list.
  fillTree(tree_);
  // Falls back to the Inbox when the open folder is no longer in the store.
  if (!store_.folder(keep)) keep = store_.inbox();
  // Until the folder is shown again, currentFolder reads 0.
  current_ = 0;
  openFolder(keep);
}

// The Create Folder dialog's tree parent runs this procedure too. Its notifications fail the
// sender check and go to default handling, so choosing a parent there leaves the message list
// alone.
LRESULT ExpressWindows::treeParentProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_NOTIFY && gApp) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(l);
    if (hdr->code == TVN_SELCHANGED && hdr->hwndFrom == gApp->tree_) {
      const auto* nm = reinterpret_cast<const NMTREEVIEW*>(l);
      // A selection change to no item leaves the list as it is.
      if (nm->itemNew.hItem) gApp->showFolder(static_cast<FolderId>(TreeView_GetItemParam(gApp->tree_, nm->itemNew.hItem)));
      return 0;
    }
  }
  return DefWindowProc(h, msg, w, l);
}

// Acts on the first selected message only and does nothing when none is selected. The title is the
// subject plus " Properties", so "Hi" gives "Hi Properties". The message id is stored as a
// property of the sheet so openSource can find the message later without the list.
void ExpressWindows::openPropertySheet() {
  int index = ListView_GetNextItem(list_, -1, LVNI_SELECTED);
  if (index < 0) return;
  auto id = static_cast<MessageId>(ListView_GetItemParam(list_, index));
  auto bytes = store_.messageBytes(id);
  std::string subject = bytes ? headerValue(*bytes, "Subject") : std::string();
  sheet_ = CreateWindowEx(0, WC_DIALOG, subject + " Properties", 0, 100, 100, 400, 450, main_, 0);
  sheetTab_ = CreateWindowEx(0, WC_TABCONTROL, "", WS_CHILD | WS_VISIBLE, 0, 0, 400, 420, sheet_, 0x3020);
  TabCtrl_InsertItem(sheetTab_, 0, "General");
  TabCtrl_InsertItem(sheetTab_, 1, "Details");
  SetProp(sheet_, "MessageId", static_cast<HANDLE>(id));
  // Pages are dialogs of their own, made when first shown.
  CreateWindowEx(0, WC_DIALOG, "General", WS_CHILD | WS_VISIBLE, 0, 20, 400, 400, sheet_, 0);
  // Forgets any earlier sheet's Details page so showDetailsPage makes a new one for this sheet.
  detailsPage_ = 0;
  placeDialog(sheet_);
  SetFocus(sheetTab_);
  ShowWindow(sheet_, SW_SHOW);
}

void ExpressWindows::showDetailsPage() {
  // With two tabs the page toggles: from General (0) it goes to Details (1), and from Details back
  // to 0.
  int next = (TabCtrl_GetCurSel(sheetTab_) + 1) % 2;
  // Details is made once per sheet, and later returns to it reuse the window while it exists.
  if (next == 1 && !IsWindow(detailsPage_)) {
    detailsPage_ = CreateWindowEx(0, WC_DIALOG, "Details", WS_CHILD | WS_VISIBLE, 0, 20, 400, 400, sheet_, 0);
  }
  TabCtrl_SetCurSel(sheetTab_, next);
}

void ExpressWindows::openSource() {
  if (TabCtrl_GetCurSel(sheetTab_) != 1) return;  // the button is on the Details page
  // Reads the id openPropertySheet stored, so the source shown is that of the message selected
  // when the sheet opened, even if the list selection changed since.
  auto id = static_cast<MessageId>(GetProp(sheet_, "MessageId"));
  auto bytes = store_.messageBytes(id);
  // Nothing opens when the store has no bytes for the message.
  if (!bytes) return;
  source_ = CreateWindowEx(0, WC_DIALOG, kSourceTitle, 0, 120, 120, 600, 500, sheet_, 0);
  sourceEdit_ = CreateWindowEx(0, WC_EDIT, "", WS_CHILD | WS_VISIBLE, 0, 0, 600, 480, source_, 0x3001);
  SetWindowText(sourceEdit_, *bytes);
  placeDialog(source_);
  SetFocus(sourceEdit_);
  ShowWindow(source_, SW_SHOW);
}

void ExpressWindows::openMoveDialog() {
  moveDialog_ = CreateWindowEx(0, WC_DIALOG, kMoveTitle, 0, 150, 150, 300, 400, main_, 0);
  moveTree_ = CreateWindowEx(0, WC_TREEVIEW, kFolderListTitle, WS_CHILD | WS_VISIBLE, 0, 0, 300, 350, moveDialog_, 0x3002);
  // fillTree selects no item, so Enter before a folder is chosen moves nothing.
  fillTree(moveTree_);
  placeDialog(moveDialog_);
  SetFocus(moveTree_);
  ShowWindow(moveDialog_, SW_SHOW);
}

void ExpressWindows::openCreateFolderDialog() {
  createDialog_ = CreateWindowEx(0, WC_DIALOG, kCreateFolderTitle, 0, 150, 150, 300, 400, main_, 0);
  createEdit_ = CreateWindowEx(0, WC_EDIT, "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 20, createDialog_, 0x3003);
  HWND thor = CreateWindowEx(0, kThorTreeClass, "", WS_CHILD | WS_VISIBLE, 0, 30, 300, 330, createDialog_, 0);
  createTree_ = CreateWindowEx(0, WC_TREEVIEW, kFolderListTitle, WS_CHILD | WS_VISIBLE, 0, 0, 300, 330, thor, 0x3004);
  fillTree(createTree_);
  // The root item starts selected, so Enter with only a name typed puts the new folder under that
  // first top-level item.
  TreeView_SelectItem(createTree_, TreeView_GetRoot(createTree_));
  placeDialog(createDialog_);
  SetFocus(createEdit_);
  ShowWindow(createDialog_, SW_SHOW);
}

void ExpressWindows::finishMove() {
  // With no selection nothing moves, but the dialog still closes and the view is refreshed.
  HTREEITEM target = TreeView_GetSelection(moveTree_);
  if (target) {
    auto to = static_cast<FolderId>(TreeView_GetItemParam(moveTree_, target));
    // Walks every selected list item, and all moves finish before refresh rebuilds the list and
    // loses the selection. Move results are ignored, so one failed move does not stop the others.
    for (int i = ListView_GetNextItem(list_, -1, LVNI_SELECTED); i >= 0; i = ListView_GetNextItem(list_, i, LVNI_SELECTED)) {
      (void)store_.moveMessage(static_cast<MessageId>(ListView_GetItemParam(list_, i)), to);
    }
  }
  DestroyWindow(moveDialog_);
  moveDialog_ = 0;
  refresh();
}

void ExpressWindows::finishCreateFolder() {
  HTREEITEM parentItem = TreeView_GetSelection(createTree_);
  // Without a selection the new folder goes below the store's root.
  FolderId parent = parentItem ? static_cast<FolderId>(TreeView_GetItemParam(createTree_, parentItem)) : store_.root();
  std::string name = windowText(createEdit_);
  // An empty name creates nothing, but the dialog still closes.
  if (!name.empty()) (void)store_.createFolder(parent, name);
  refresh();
  DestroyWindow(createDialog_);
  createDialog_ = 0;
}

// Picks the shortcut set by the top-level window of the key's target, so a key in any control of a
// dialog counts for that dialog. Alt is known from WM_SYSKEYDOWN. Ctrl and Shift come from
// GetKeyState, whose value is negative while the key is down.
bool ExpressWindows::preTranslate(const MSG& msg) {
  if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return false;
  const auto key = static_cast<UINT>(msg.wParam);
  const bool alt = msg.message == WM_SYSKEYDOWN;
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  HWND root = GetAncestor(msg.hwnd, GA_ROOT);
  if (root == main_) {
    // Alt+Enter counts only when the message list has the key, so it does nothing in the folder
    // tree.
    if (alt && key == VK_RETURN && msg.hwnd == list_) {
      openPropertySheet();
      return true;
    }
    if (ctrl && shift && key == 'V') {
      // The key is taken even when no message is selected, so it never reaches the list; the
      // dialog opens only when something is selected.
      if (ListView_GetSelectedCount(list_) > 0) openMoveDialog();
      return true;
    }
    if (ctrl && shift && key == 'E') {
      openCreateFolderDialog();
      return true;
    }
    // Any other key, Escape included, goes on to the main window's controls, so Escape never
    // closes the main window.
    return false;
  }
  // Each dialog is matched only while its window still exists.
  if (root == sheet_ && IsWindow(sheet_)) {
    if (ctrl && key == VK_TAB) {
      showDetailsPage();
      return true;
    }
    if (alt && key == 'M') {
      openSource();
      return true;
    }
  } else if (root == source_ && IsWindow(source_)) {
    if (ctrl && key == 'A') {
      SendMessage(sourceEdit_, EM_SETSEL, 0, -1);
      return true;
    }
    if (ctrl && key == 'C') {
      SendMessage(sourceEdit_, WM_COPY, 0, 0);
      return true;
    }
  } else if (root == moveDialog_ && IsWindow(moveDialog_) && !alt && key == VK_RETURN) {
    finishMove();
    return true;
  } else if (root == createDialog_ && IsWindow(createDialog_) && !alt && key == VK_RETURN) {
    finishCreateFolder();
    return true;
  }
  // Escape closes whichever sheet, source window or dialog holds the key, including keys the
  // branches above did not take.
  if (!alt && key == VK_ESCAPE && root != main_) {
    DestroyWindow(root);
    return true;
  }
  return false;
}

void ExpressWindows::pump() {
  MSG msg;
  // Drains only the messages already waiting and returns once the queue is empty, never blocking.
  while (PeekMessage(&msg)) {
    if (msg.message == WM_QUIT) {
      // Reposts the quit so the caller's own loop still sees it, then stops without handling later
      // messages.
      PostQuitMessage(static_cast<int>(msg.wParam));  // keep it for the caller's loop
      return;
    }
    // A shortcut that was taken is neither translated nor dispatched.
    if (preTranslate(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

}  // namespace ostrella::sim
