// The common controls' window procedures and their state.
#include "platform/common_controls.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/ascii.h"
#include "platform/clipboard.h"
#include "platform/window_system_internal.h"

namespace ostrella::win {

namespace {

// Returns the window's state of type T, creating a default T on the first call when the std::any
// slot is still empty. It returns null when the window has no slot. std::any_cast to a pointer
// also yields null if the slot already holds a different type, so each window must be used as one
// kind of control.
template <class T>
T* state(HWND h) {
  std::any* a = internal::controlData(h);
  if (!a) return nullptr;
  if (!a->has_value()) a->emplace<T>();
  return std::any_cast<T>(a);
}

// Copies at most max - 1 bytes and always writes a terminator; it returns the count copied,
// without the terminator. For example, "hello" with max 4 gives "hel" and returns 3. A null buffer
// or a max of zero or less copies nothing and returns 0.
int copyOut(std::string_view s, char* buffer, int max) {
  if (!buffer || max <= 0) return 0;
  auto n = static_cast<int>(std::min<std::size_t>(s.size(), static_cast<std::size_t>(max - 1)));
  std::memcpy(buffer, s.data(), static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return n;
}

// Stamps the sender's handle and control ID into the header, then sends WM_NOTIFY to the parent
// with that ID as wParam and returns the parent's answer. The header only needs to live through
// this synchronous send.
LRESULT notifyParent(HWND h, NMHDR* hdr) {
  hdr->hwndFrom = h;
  hdr->idFrom = static_cast<std::uintptr_t>(GetWindowLongPtr(h, GWLP_ID));
  return SendMessage(GetParent(h), WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr));
}

// --- image lists ---

struct ImageList {
  int cx = 16, cy = 16;
  std::vector<HICON> icons;
};
// Image lists belong to the process, not to a window, so this mutex guards the map and the serial
// against other threads.
std::mutex gImageListsMu;
std::map<HIMAGELIST, ImageList> gImageLists;
// Counts up once per created list; ImageList_Create puts it in the low bits of each handle.
HIMAGELIST gImageListSerial = 0;

// --- toolbar ---

struct Button {
  TBBUTTON b;
};
struct Toolbar {
  std::size_t structSize = sizeof(TBBUTTON);
  HIMAGELIST images = 0;
  // Filled by TB_ADDSTRINGA; a button's iString is an index into this list.
  std::vector<std::string> strings;
  std::vector<TBBUTTON> buttons;
  // Button size in pixels, 24 x 22 by default. TB_SETBUTTONSIZE replaces it, while TB_AUTOSIZE
  // only ever widens it.
  int cx = 24, cy = 22;
};

Toolbar* toolbar(HWND h) { return state<Toolbar>(h); }

// Searches linearly by command ID and returns the first match's position, or -1. With duplicate
// IDs only the first of them can be reached.
int buttonIndex(const Toolbar& t, int id) {
  for (std::size_t i = 0; i < t.buttons.size(); ++i) {
    if (t.buttons[i].idCommand == id) return static_cast<int>(i);
  }
  return -1;
}

// Returns empty text when iString is negative or past the end of the string list.
std::string buttonText(const Toolbar& t, const TBBUTTON& b) {
  if (b.iString >= 0 && static_cast<std::size_t>(b.iString) < t.strings.size()) return t.strings[static_cast<std::size_t>(b.iString)];
  return {};
}

// Dispatches on the message. Every case reads or changes the Toolbar kept in the window's state
// slot, and any message not handled here goes to DefWindowProc.
LRESULT toolbarProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* t = toolbar(h);
  if (!t) return DefWindowProc(h, msg, wParam, lParam);
  switch (msg) {
    case TB_BUTTONSTRUCTSIZE: t->structSize = static_cast<std::size_t>(wParam); return 0;
    // Returns the previous image list, which is 0 if none was set.
    case TB_SETIMAGELIST: return static_cast<LRESULT>(std::exchange(t->images, static_cast<HIMAGELIST>(lParam)));
    case TB_GETIMAGELIST: return static_cast<LRESULT>(t->images);
    case TB_ADDSTRINGA: {
      // A list of strings, each ending with a zero, the list with two.
      auto first = static_cast<LRESULT>(t->strings.size());
      // Walks the zero-separated strings and stops at the first empty one, the second zero. It
      // returns the index of the first string added: for example, "Open\0Save\0\0" on an empty
      // list adds two strings and returns 0.
      for (const char* p = reinterpret_cast<const char*>(lParam); p && *p; p += std::strlen(p) + 1) t->strings.emplace_back(p);
      return first;
    }
    case TB_ADDBUTTONSA: {
      const auto* b = reinterpret_cast<const TBBUTTON*>(lParam);
      // Copies wParam buttons from the array. It returns 1 even when lParam is null and nothing
      // was added.
      for (WPARAM i = 0; b && i < wParam; ++i) t->buttons.push_back(b[i]);
      return 1;
    }
    case TB_BUTTONCOUNT: return static_cast<LRESULT>(t->buttons.size());
    case TB_GETBUTTON:
      // Here wParam is a position in the list, not a command ID.
      if (wParam >= t->buttons.size() || !lParam) return 0;
      *reinterpret_cast<TBBUTTON*>(lParam) = t->buttons[wParam];
      return 1;
    case TB_GETBUTTONTEXTA: {
      // wParam is a command ID here. The caller's buffer must hold the text plus its terminator,
      // since no length is passed. It returns -1 for an unknown ID and the text's length
      // otherwise, so a caller can pass a null lParam first to learn the size.
      int i = buttonIndex(*t, static_cast<int>(wParam));
      if (i < 0) return -1;
      std::string text = buttonText(*t, t->buttons[static_cast<std::size_t>(i)]);
      if (lParam) std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
      return static_cast<LRESULT>(text.size());
    }
    case TB_ENABLEBUTTON: {
      int i = buttonIndex(*t, static_cast<int>(wParam));
      if (i < 0) return 0;
      auto& s = t->buttons[static_cast<std::size_t>(i)].fsState;
      // A nonzero lParam sets the enabled bit and zero clears it; the result is narrowed to 8 bits
      // to fit fsState.
      s = static_cast<std::uint8_t>(lParam ? (s | TBSTATE_ENABLED) : (s & ~TBSTATE_ENABLED));
      return 1;
    }
    case TB_ISBUTTONENABLED: {
      int i = buttonIndex(*t, static_cast<int>(wParam));
      return i >= 0 && (t->buttons[static_cast<std::size_t>(i)].fsState & TBSTATE_ENABLED) ? 1 : 0;
    }
    case TB_SETBUTTONSIZE:
      // Width comes from the low word and height from the high word; TB_GETBUTTONSIZE packs them
      // back in the same order.
      t->cx = static_cast<int>(LOWORD(static_cast<std::uint64_t>(lParam)));
      t->cy = static_cast<int>(HIWORD(static_cast<std::uint64_t>(lParam)));
      return 1;
    case TB_GETBUTTONSIZE: return static_cast<LRESULT>(MAKEWPARAM(static_cast<unsigned>(t->cx), static_cast<unsigned>(t->cy)));
    // The width becomes 16 for the icon, plus 8 padding, plus 6 per character of the longest text,
    // unless the current width is larger. For example, a longest text of 10 characters gives 84.
    // The height is reset to 22 only when it is zero.
    case TB_AUTOSIZE: {
      // List style: icon, then text at about 6 pixels a character.
      std::size_t longest = 0;
      for (const auto& b : t->buttons) longest = std::max(longest, buttonText(*t, b).size());
      t->cx = std::max(t->cx, 16 + 8 + static_cast<int>(longest) * 6);
      if (t->cy == 0) t->cy = 22;
      return 0;
    }
    default: return DefWindowProc(h, msg, wParam, lParam);
  }
}

// --- list view ---

struct ListItem {
  // Each item starts with one empty text. texts[0] is the label and later entries are sub-items;
  // LVM_GETITEMA reads texts[0] without a size check because of this.
  std::vector<std::string> texts{""};
  UINT state = 0;
  LPARAM param = 0;
};
// The items in display order; an item's index is its position, so inserts and deletes shift the
// items after it.
struct ListView {
  std::vector<ListItem> items;
};

// Changes only the bits in mask. For example, old 0110, mask 0011 and bits 0001 give 0101. It
// notifies the parent with LVN_ITEMCHANGED, carrying the old and new state, only when the state
// actually changed.
void setListState(HWND h, ListView& lv, std::size_t i, UINT stateBits, UINT mask) {
  UINT old = lv.items[i].state;
  UINT now = (old & ~mask) | (stateBits & mask);
  if (old == now) return;
  lv.items[i].state = now;
  NMLISTVIEW nm;
  nm.hdr.code = LVN_ITEMCHANGED;
  nm.iItem = static_cast<int>(i);
  nm.uNewState = now;
  nm.uOldState = old;
  nm.uChanged = LVIF_STATE;
  nm.lParam = lv.items[i].param;
  notifyParent(h, &nm.hdr);
}

LRESULT listViewProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* lv = state<ListView>(h);
  if (!lv) return DefWindowProc(h, msg, wParam, lParam);
  auto valid = [&](std::int64_t i) { return i >= 0 && static_cast<std::size_t>(i) < lv->items.size(); };
  // wParam is narrowed to int first, so -1 passed as a WPARAM comes back as -1 and not as a huge
  // index.
  auto index = static_cast<std::int64_t>(static_cast<int>(wParam));
  switch (msg) {
    case LVM_GETITEMCOUNT: return static_cast<LRESULT>(lv->items.size());
    case LVM_GETSELECTEDCOUNT:
      // Counts the items whose state has the LVIS_SELECTED bit.
      return std::count_if(lv->items.begin(), lv->items.end(), [](const ListItem& i) { return i.state & LVIS_SELECTED; });
    case LVM_GETNEXTITEM: {
      UINT flags = static_cast<UINT>(lParam);
      // Starts after index, so -1 starts at item 0. It returns the first item holding all the flag
      // bits; with flags 0 that is simply the next item.
      for (std::int64_t i = index + 1; valid(i); ++i) {
        if ((lv->items[static_cast<std::size_t>(i)].state & flags) == flags) return i;
      }
      return -1;
    }
    case LVM_SETITEMSTATE: {
      const auto* item = reinterpret_cast<const LVITEM*>(lParam);
      if (!item) return 0;
      // Index -1 applies the mask to every item and sends one LVN_ODSTATECHANGED for the range 0
      // to size - 1, with no per-item LVN_ITEMCHANGED. With no items, iTo is -1.
      if (index == -1) {
        std::vector<UINT> old;
        for (const auto& it : lv->items) old.push_back(it.state);
        for (auto& it : lv->items) it.state = (it.state & ~item->stateMask) | (item->state & item->stateMask);
        NMLVODSTATECHANGE nm;
        nm.hdr.code = LVN_ODSTATECHANGED;
        nm.iFrom = 0;
        nm.iTo = static_cast<int>(lv->items.size()) - 1;
        nm.uNewState = item->state & item->stateMask;
        notifyParent(h, &nm.hdr);
        return 1;
      }
      if (!valid(index)) return 0;
      setListState(h, *lv, static_cast<std::size_t>(index), item->state, item->stateMask);
      return 1;
    }
    case LVM_GETITEMSTATE: return valid(index) ? lv->items[static_cast<std::size_t>(index)].state & static_cast<UINT>(lParam) : 0;
    case LVM_INSERTITEMA: {
      const auto* item = reinterpret_cast<const LVITEM*>(lParam);
      if (!item) return -1;
      ListItem li;
      if (item->mask & LVIF_TEXT && item->pszText) li.texts[0] = item->pszText;
      if (item->mask & LVIF_PARAM) li.param = item->lParam;
      // A negative iItem inserts at the front and one past the end appends; the position actually
      // used is returned.
      auto at = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(item->iItem, 0)), 0, lv->items.size());
      lv->items.insert(lv->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(li));
      return static_cast<LRESULT>(at);
    }
    case LVM_SETITEMTEXTA: {
      const auto* item = reinterpret_cast<const LVITEM*>(lParam);
      if (!item || !valid(index) || item->iSubItem < 0) return 0;
      auto& texts = lv->items[static_cast<std::size_t>(index)].texts;
      // Grows the sub-item list as needed; any sub-items skipped over stay empty.
      if (texts.size() <= static_cast<std::size_t>(item->iSubItem)) texts.resize(static_cast<std::size_t>(item->iSubItem) + 1);
      texts[static_cast<std::size_t>(item->iSubItem)] = item->pszText ? item->pszText : "";
      return 1;
    }
    case LVM_GETITEMTEXTA: {
      auto* item = reinterpret_cast<LVITEM*>(lParam);
      if (!item || !valid(index)) return 0;
      const auto& texts = lv->items[static_cast<std::size_t>(index)].texts;
      // A negative iSubItem reads the label, and a sub-item never set reads as empty text.
      auto sub = static_cast<std::size_t>(std::max(item->iSubItem, 0));
      return copyOut(sub < texts.size() ? texts[sub] : "", item->pszText, item->cchTextMax);
    }
    case LVM_GETITEMA: {
      auto* item = reinterpret_cast<LVITEM*>(lParam);
      // Unlike the other messages, LVM_GETITEMA takes the index from item->iItem, not from wParam.
      if (!item || !valid(item->iItem)) return 0;
      const auto& li = lv->items[static_cast<std::size_t>(item->iItem)];
      if (item->mask & LVIF_PARAM) item->lParam = li.param;
      if (item->mask & LVIF_STATE) item->state = li.state & item->stateMask;
      if (item->mask & LVIF_TEXT) copyOut(li.texts[0], item->pszText, item->cchTextMax);
      return 1;
    }
    case LVM_DELETEITEM:
      if (!valid(index)) return 0;
      lv->items.erase(lv->items.begin() + static_cast<std::ptrdiff_t>(index));
      return 1;
    case LVM_DELETEALLITEMS: lv->items.clear(); return 1;
    default: return DefWindowProc(h, msg, wParam, lParam);
  }
}

// --- tree view ---

struct TreeNode {
  std::string text;
  UINT state = 0;
  LPARAM param = 0;
  // 0 for a top-level node.
  HTREEITEM parent = 0;
  std::vector<HTREEITEM> children;
};
struct TreeView {
  // Nodes keyed by handle. Handles come from serial, starting at 1; serial is never reset, so a
  // handle is not handed out twice by one control.
  std::map<HTREEITEM, TreeNode> nodes;
  // Top-level handles in display order.
  std::vector<HTREEITEM> roots;
  HTREEITEM serial = 0;
  // The caret item, or 0 when nothing is selected.
  HTREEITEM selected = 0;
};

// Returns the list that holds item: roots when its parent is 0, otherwise the parent's children.
// It returns null for an unknown item.
std::vector<HTREEITEM>* siblingsOf(TreeView& tv, HTREEITEM item) {
  auto it = tv.nodes.find(item);
  if (it == tv.nodes.end()) return nullptr;
  if (!it->second.parent) return &tv.roots;
  return &tv.nodes[it->second.parent].children;
}

// Removes item and all its descendants from nodes, and clears the selection if it is among them,
// without any notification. It does not unlink item from its siblings' list; TVM_DELETEITEM does
// that first.
void eraseSubtree(TreeView& tv, HTREEITEM item) {
  auto it = tv.nodes.find(item);
  if (it == tv.nodes.end()) return;
  for (HTREEITEM c : std::vector<HTREEITEM>(it->second.children)) eraseSubtree(tv, c);
  if (tv.selected == item) tv.selected = 0;
  tv.nodes.erase(item);
}

LRESULT treeViewProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* tv = state<TreeView>(h);
  if (!tv) return DefWindowProc(h, msg, wParam, lParam);
  // For most messages lParam is an item handle. TVM_INSERTITEMA, TVM_GETITEMA and TVM_SETITEMA
  // read it as a structure pointer instead.
  auto item = static_cast<HTREEITEM>(lParam);
  switch (msg) {
    case TVM_INSERTITEMA: {
      const auto* ins = reinterpret_cast<const TVINSERTSTRUCT*>(lParam);
      if (!ins) return 0;
      // TVI_ROOT is stored as parent 0. An unknown parent is rejected by returning 0, the null
      // handle.
      HTREEITEM parent = ins->hParent == TVI_ROOT ? 0 : ins->hParent;
      if (parent && !tv->nodes.count(parent)) return 0;
      HTREEITEM h2 = ++tv->serial;
      TreeNode node;
      if (ins->item.mask & TVIF_TEXT && ins->item.pszText) node.text = ins->item.pszText;
      if (ins->item.mask & TVIF_PARAM) node.param = ins->item.lParam;
      if (ins->item.mask & TVIF_STATE) node.state = ins->item.state & ins->item.stateMask;
      node.parent = parent;
      auto& list = parent ? tv->nodes[parent].children : tv->roots;
      // By default the new node goes last. TVI_LAST, or an hInsertAfter that is not among the
      // siblings, also appends; TVI_FIRST puts it first.
      auto at = list.end();
      if (ins->hInsertAfter == TVI_FIRST) {
        at = list.begin();
      } else if (ins->hInsertAfter != TVI_LAST) {
        auto after = std::find(list.begin(), list.end(), ins->hInsertAfter);
        if (after != list.end()) at = after + 1;
      }
      list.insert(at, h2);
      tv->nodes.emplace(h2, std::move(node));
      return static_cast<LRESULT>(h2);
    }
    case TVM_DELETEITEM: {
      // 0 or TVI_ROOT empties the whole tree at once, without notifications.
      if (item == TVI_ROOT || item == 0) {
        tv->nodes.clear();
        tv->roots.clear();
        tv->selected = 0;
        return 1;
      }
      // Unlinks the item from its siblings first, then erases it and its subtree.
      auto* list = siblingsOf(*tv, item);
      if (!list) return 0;
      std::erase(*list, item);
      eraseSubtree(*tv, item);
      return 1;
    }
    case TVM_GETCOUNT: return static_cast<LRESULT>(tv->nodes.size());
    case TVM_GETNEXTITEM: {
      switch (static_cast<UINT>(wParam)) {
        case TVGN_ROOT: return tv->roots.empty() ? 0 : static_cast<LRESULT>(tv->roots.front());
        case TVGN_CARET: return static_cast<LRESULT>(tv->selected);
        case TVGN_CHILD: {
          // Asking for the child of 0 or TVI_ROOT gives the first top-level item.
          if (item == 0 || item == TVI_ROOT) return tv->roots.empty() ? 0 : static_cast<LRESULT>(tv->roots.front());
          auto it = tv->nodes.find(item);
          return it == tv->nodes.end() || it->second.children.empty() ? 0 : static_cast<LRESULT>(it->second.children.front());
        }
        case TVGN_PARENT: {
          auto it = tv->nodes.find(item);
          return it == tv->nodes.end() ? 0 : static_cast<LRESULT>(it->second.parent);
        }
        case TVGN_NEXT:
        case TVGN_PREVIOUS: {
          auto* list = siblingsOf(*tv, item);
          if (!list) return 0;
          auto pos = std::find(list->begin(), list->end(), item);
          // Returns 0 past either end of the sibling list.
          if (wParam == TVGN_NEXT) return pos + 1 == list->end() ? 0 : static_cast<LRESULT>(*(pos + 1));
          return pos == list->begin() ? 0 : static_cast<LRESULT>(*(pos - 1));
        }
        default: return 0;
      }
    }
    case TVM_SELECTITEM: {
      // Only TVGN_CARET is handled, and item 0 clears the selection. The TVIS_SELECTED bit moves
      // from the old item to the new one, and TVN_SELCHANGED is sent only when the selection
      // changed.
      if (wParam != TVGN_CARET || (item && !tv->nodes.count(item))) return 0;
      HTREEITEM old = std::exchange(tv->selected, item);
      if (auto it = tv->nodes.find(old); it != tv->nodes.end()) it->second.state &= ~TVIS_SELECTED;
      if (auto it = tv->nodes.find(item); it != tv->nodes.end()) it->second.state |= TVIS_SELECTED;
      if (old != item) {
        NMTREEVIEW nm;
        nm.hdr.code = TVN_SELCHANGED;
        nm.itemOld.hItem = old;
        nm.itemNew.hItem = item;
        notifyParent(h, &nm.hdr);
      }
      return 1;
    }
    case TVM_GETITEMA: {
      auto* it = reinterpret_cast<TVITEM*>(lParam);
      if (!it) return 0;
      auto node = tv->nodes.find(it->hItem);
      if (node == tv->nodes.end()) return 0;
      // The text is cut to cchTextMax - 1 bytes; TreeView_GetItemText reads the record directly to
      // avoid this.
      if (it->mask & TVIF_TEXT) copyOut(node->second.text, it->pszText, it->cchTextMax);
      if (it->mask & TVIF_STATE) it->state = node->second.state & it->stateMask;
      if (it->mask & TVIF_PARAM) it->lParam = node->second.param;
      return 1;
    }
    case TVM_SETITEMA: {
      const auto* it = reinterpret_cast<const TVITEM*>(lParam);
      if (!it) return 0;
      auto node = tv->nodes.find(it->hItem);
      if (node == tv->nodes.end()) return 0;
      // A null pszText leaves the text unchanged.
      if (it->mask & TVIF_TEXT && it->pszText) node->second.text = it->pszText;
      if (it->mask & TVIF_STATE) node->second.state = (node->second.state & ~it->stateMask) | (it->state & it->stateMask);
      if (it->mask & TVIF_PARAM) node->second.param = it->lParam;
      return 1;
    }
    case TVM_EXPAND: {
      auto node = tv->nodes.find(item);
      if (node == tv->nodes.end()) return 0;
      // With both flags set, expand runs first and collapse second, so the node ends collapsed.
      if (wParam & TVE_EXPAND) node->second.state |= TVIS_EXPANDED;
      if (wParam & TVE_COLLAPSE) node->second.state &= ~TVIS_EXPANDED;
      return 1;
    }
    default: return DefWindowProc(h, msg, wParam, lParam);
  }
}

// --- edit ---

struct Edit {
  // Byte offsets into the window text; after EM_SETSEL, selStart <= selEnd.
  std::size_t selStart = 0, selEnd = 0;
};

LRESULT editProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* e = state<Edit>(h);
  if (!e) return DefWindowProc(h, msg, wParam, lParam);
  switch (msg) {
    case EM_SETSEL: {
      // A negative position means the end of the text, and others are clamped to it. With text
      // "abc", EM_SETSEL(0, -1) selects 0..3, and EM_SETSEL(5, 1) gives 3 and 1, swapped to 1..3.
      std::size_t size = windowText(h).size();
      auto clampPos = [&](std::int64_t v) { return v < 0 ? size : std::min(static_cast<std::size_t>(v), size); };
      e->selStart = clampPos(static_cast<std::int64_t>(static_cast<int>(wParam)));
      e->selEnd = clampPos(static_cast<std::int64_t>(static_cast<int>(lParam)));
      if (e->selStart > e->selEnd) std::swap(e->selStart, e->selEnd);
      return 0;
    }
    // Packs the start into the low word and the end into the high word.
    case EM_GETSEL: return static_cast<LRESULT>(MAKEWPARAM(static_cast<unsigned>(e->selStart), static_cast<unsigned>(e->selEnd)));
    // New text makes the old offsets meaningless, so the selection resets to 0..0.
    case WM_SETTEXT: e->selStart = e->selEnd = 0; return DefWindowProc(h, msg, wParam, lParam);
    case WM_CHAR: {
      // Characters below 32 other than tab, such as Enter or backspace, change nothing.
      if (wParam < 32 && wParam != '\t') return 0;  // control characters type nothing
      std::string text = windowText(h);
      std::size_t start = std::min(e->selStart, text.size()), end = std::min(e->selEnd, text.size());
      // Replaces the selection with the typed character and puts the caret after it. For example,
      // "hello" with 1..4 selected and 'X' typed gives "hXo" with the caret at 2. The offsets are
      // clamped first in case the text shrank since they were set.
      text.replace(start, end - start, 1, static_cast<char>(wParam));
      // Goes straight to DefWindowProc, not through this procedure's WM_SETTEXT case, which would
      // reset the selection.
      DefWindowProc(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
      e->selStart = e->selEnd = start + 1;
      return 0;
    }
    case WM_COPY: {
      std::string text = windowText(h);
      std::size_t start = std::min(e->selStart, text.size()), end = std::min(e->selEnd, text.size());
      // Copies only a non-empty selection; with nothing selected the clipboard is left as it was.
      if (end > start) internal::copyTextToClipboard(std::string_view(text).substr(start, end - start));
      return 0;
    }
    default: return DefWindowProc(h, msg, wParam, lParam);
  }
}

// --- tab control ---

struct Tab {
  std::vector<std::string> items;
  // -1 until the first tab is inserted.
  int current = -1;
};

LRESULT tabProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* t = state<Tab>(h);
  if (!t) return DefWindowProc(h, msg, wParam, lParam);
  switch (msg) {
    case TCM_GETITEMCOUNT: return static_cast<LRESULT>(t->items.size());
    case TCM_INSERTITEMA: {
      const auto* item = reinterpret_cast<const TCITEM*>(lParam);
      // A position past the end appends the tab.
      auto at = std::min(static_cast<std::size_t>(wParam), t->items.size());
      t->items.insert(t->items.begin() + static_cast<std::ptrdiff_t>(at), item && item->pszText ? item->pszText : "");
      // Only the first insert sets the current tab; later inserts leave current as it is.
      if (t->current < 0) t->current = 0;
      return static_cast<LRESULT>(at);
    }
    case TCM_GETCURSEL: return t->current;
    case TCM_SETCURSEL: {
      auto i = static_cast<int>(wParam);
      if (i < 0 || static_cast<std::size_t>(i) >= t->items.size()) return -1;
      // Returns the previous selection. An out-of-range index returns -1 and leaves the selection
      // unchanged.
      return std::exchange(t->current, i);
    }
    default: return DefWindowProc(h, msg, wParam, lParam);
  }
}

LRESULT dialogProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The Cancel command destroys the dialog; every other message gets default handling.
  if (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
    DestroyWindow(h);
    return 0;
  }
  return DefWindowProc(h, msg, wParam, lParam);
}

}  // namespace

void internal::copyTextToClipboard(std::string_view text) {
  // Another program holds the clipboard open only while it reads or writes
  // it: wait for that (up to a second) rather than lose the copy.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto clipboard = Clipboard::open();
  // Retries every 2 ms only while the error is kBusy and the deadline has not passed; any other
  // error ends the wait at once.
  while (!clipboard && clipboard.error().code == Error::Code::kBusy && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clipboard = Clipboard::open();
  }
  // Gives up without reporting anything.
  if (!clipboard) return;
  // Writes the text only after emptying succeeded, so no old bitmap stays beside it; setText's
  // result is ignored.
  if ((*clipboard)->empty()) (void)(*clipboard)->setText(text);
}

void internal::ensureCommonControls() {
  // call_once registers the classes exactly once, even when several threads call this at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClass(TOOLBARCLASSNAME, toolbarProc);
    RegisterClass(WC_LISTVIEW, listViewProc);
    RegisterClass(WC_TREEVIEW, treeViewProc);
    RegisterClass(WC_EDIT, editProc);
    RegisterClass(WC_TABCONTROL, tabProc);
    RegisterClass(WC_DIALOG, dialogProc);
  });
}

// --- image list ---

HIMAGELIST ImageList_Create(int cx, int cy, UINT, int, int) {
  std::lock_guard lock(gImageListsMu);
  // The process ID goes in the high 32 bits and the serial in the low bits. For example, the third
  // list in process 1234 is (1234 << 32) | 3.
  HIMAGELIST h = (HIMAGELIST{GetCurrentProcessId()} << 32) | ++gImageListSerial;
  // Keeps the icon size; the flags and count arguments are not used.
  gImageLists[h] = ImageList{cx, cy, {}};
  return h;
}

int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon) {
  std::lock_guard lock(gImageListsMu);
  auto it = gImageLists.find(list);
  // An unknown list or a null icon gives -1.
  if (it == gImageLists.end() || icon == 0) return -1;
  auto& icons = it->second.icons;
  // A negative index appends and returns the new position; on an empty list that is 0.
  if (index < 0) {
    icons.push_back(icon);
    return static_cast<int>(icons.size()) - 1;
  }
  // An index past the end gives -1; no gap is filled.
  if (static_cast<std::size_t>(index) >= icons.size()) return -1;
  icons[static_cast<std::size_t>(index)] = icon;
  return index;
}

int ImageList_GetImageCount(HIMAGELIST list) {
  std::lock_guard lock(gImageListsMu);
  auto it = gImageLists.find(list);
  return it == gImageLists.end() ? 0 : static_cast<int>(it->second.icons.size());
}

HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT) {
  std::lock_guard lock(gImageListsMu);
  auto it = gImageLists.find(list);
  if (it == gImageLists.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.icons.size()) return 0;
  return it->second.icons[static_cast<std::size_t>(index)];
}

bool ImageList_Destroy(HIMAGELIST list) {
  std::lock_guard lock(gImageListsMu);
  // Only removes the list's record; the icons it held are not touched.
  return gImageLists.erase(list) > 0;
}

bool Toolbar_ClickButton(HWND h, int id) {
  // A disabled or unknown button returns false and sends nothing. Otherwise the parent gets
  // WM_COMMAND with BN_CLICKED and the toolbar's handle, as from a real click.
  if (!SendMessage(h, TB_ISBUTTONENABLED, static_cast<WPARAM>(id), 0)) return false;
  SendMessage(GetParent(h), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(id), BN_CLICKED), static_cast<LPARAM>(h));
  return true;
}

// Registers the classes first, so the lookup finds them on the first call.
WNDPROC classProcedure(std::string_view name) {
  internal::ensureCommonControls();
  return internal::registeredClass(name);
}

// --- list view helpers ---

int ListView_GetItemCount(HWND list) { return static_cast<int>(SendMessage(list, LVM_GETITEMCOUNT, 0, 0)); }
int ListView_GetSelectedCount(HWND list) { return static_cast<int>(SendMessage(list, LVM_GETSELECTEDCOUNT, 0, 0)); }
// A start of -1 searches from the first item; the casts keep its bits so listViewProc reads -1
// back.
int ListView_GetNextItem(HWND list, int start, UINT flags) {
  return static_cast<int>(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(static_cast<unsigned>(start)), flags));
}
bool ListView_SetItemState(HWND list, int index, UINT stateBits, UINT mask) {
  // Only the state fields are filled in, since LVM_SETITEMSTATE reads nothing else. An index of -1
  // changes every item.
  LVITEM item;
  item.state = stateBits;
  item.stateMask = mask;
  return SendMessage(list, LVM_SETITEMSTATE, static_cast<WPARAM>(static_cast<unsigned>(index)), reinterpret_cast<LPARAM>(&item)) != 0;
}
UINT ListView_GetItemState(HWND list, int index, UINT mask) {
  return static_cast<UINT>(SendMessage(list, LVM_GETITEMSTATE, static_cast<WPARAM>(static_cast<unsigned>(index)), mask));
}
int ListView_InsertItem(HWND list, int index, std::string_view text, LPARAM param) {
  // The copy gives a writable, zero-terminated buffer, which a string_view need not be.
  std::string copy(text);
  LVITEM item;
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = index;
  item.pszText = copy.data();
  item.lParam = param;
  return static_cast<int>(SendMessage(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}
bool ListView_SetItemText(HWND list, int index, int subItem, std::string_view text) {
  std::string copy(text);
  LVITEM item;
  item.iSubItem = subItem;
  item.pszText = copy.data();
  return SendMessage(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(static_cast<unsigned>(index)), reinterpret_cast<LPARAM>(&item)) != 0;
}
// Reads the control's record directly rather than through LVM_GETITEMTEXTA, so the text is never
// cut to a buffer size.
std::string ListView_GetItemText(HWND list, int index, int subItem) {
  auto* lv = state<ListView>(list);
  if (!lv || index < 0 || static_cast<std::size_t>(index) >= lv->items.size() || subItem < 0) return {};
  const auto& texts = lv->items[static_cast<std::size_t>(index)].texts;
  return static_cast<std::size_t>(subItem) < texts.size() ? texts[static_cast<std::size_t>(subItem)] : std::string();
}
LPARAM ListView_GetItemParam(HWND list, int index) {
  LVITEM item;
  item.mask = LVIF_PARAM;
  item.iItem = index;
  SendMessage(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
  return item.lParam;
}
bool ListView_DeleteAllItems(HWND list) { return SendMessage(list, LVM_DELETEALLITEMS, 0, 0) != 0; }

// --- tree view helpers ---

HTREEITEM TreeView_InsertItem(HWND tree, HTREEITEM parent, std::string_view text, LPARAM param) {
  std::string copy(text);
  TVINSERTSTRUCT ins;
  // A null parent inserts a top-level item.
  ins.hParent = parent ? parent : TVI_ROOT;
  ins.item.mask = TVIF_TEXT | TVIF_PARAM;
  ins.item.pszText = copy.data();
  ins.item.lParam = param;
  return static_cast<HTREEITEM>(SendMessage(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
}
HTREEITEM TreeView_GetRoot(HWND tree) { return static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); }
HTREEITEM TreeView_GetChild(HWND tree, HTREEITEM item) {
  return static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CHILD, static_cast<LPARAM>(item)));
}
HTREEITEM TreeView_GetNextSibling(HWND tree, HTREEITEM item) {
  return static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, static_cast<LPARAM>(item)));
}
HTREEITEM TreeView_GetParent(HWND tree, HTREEITEM item) {
  return static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_PARENT, static_cast<LPARAM>(item)));
}
HTREEITEM TreeView_GetSelection(HWND tree) { return static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)); }
bool TreeView_SelectItem(HWND tree, HTREEITEM item) {
  return SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(item)) != 0;
}
std::string TreeView_GetItemText(HWND tree, HTREEITEM item) {
  // The whole text, however long: read from the control's own record.
  auto* tv = state<TreeView>(tree);
  if (!tv) return {};
  auto node = tv->nodes.find(item);
  return node == tv->nodes.end() ? std::string() : node->second.text;
}
UINT TreeView_GetItemState(HWND tree, HTREEITEM item, UINT mask) {
  TVITEM it;
  // treeViewProc's TVM_GETITEMA reads hItem whatever the mask says.
  it.mask = TVIF_STATE | TVIF_HANDLE;
  it.hItem = item;
  it.stateMask = mask;
  SendMessage(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
  return it.state;
}
bool TreeView_SetItemState(HWND tree, HTREEITEM item, UINT stateBits, UINT mask) {
  TVITEM it;
  it.mask = TVIF_STATE | TVIF_HANDLE;
  it.hItem = item;
  it.state = stateBits;
  it.stateMask = mask;
  return SendMessage(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&it)) != 0;
}
LPARAM TreeView_GetItemParam(HWND tree, HTREEITEM item) {
  TVITEM it;
  it.mask = TVIF_PARAM | TVIF_HANDLE;
  it.hItem = item;
  SendMessage(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
  return it.lParam;
}
int TreeView_GetCount(HWND tree) { return static_cast<int>(SendMessage(tree, TVM_GETCOUNT, 0, 0)); }
bool TreeView_DeleteAllItems(HWND tree) {
  // TVI_ROOT empties the whole tree.
  return SendMessage(tree, TVM_DELETEITEM, 0, static_cast<LPARAM>(TVI_ROOT)) != 0;
}

// Searches depth-first, each node before its children, for a case-insensitive ASCII match,
// starting at start or at the first root. Start's later siblings and their subtrees are searched
// too. With roots A (children A1, A2) and B, the order is A, A1, A2, B. It returns 0 when nothing
// matches.
HTREEITEM TreeView_Search(HWND tree, HTREEITEM start, std::string_view name) {
  HTREEITEM item = start ? start : TreeView_GetRoot(tree);
  // Depth-first without recursion: siblings still to visit wait on a stack.
  std::vector<HTREEITEM> pending;
  while (item) {
    if (ascii::equalsIgnoreCase(TreeView_GetItemText(tree, item), name)) return item;
    HTREEITEM next = TreeView_GetNextSibling(tree, item);
    if (HTREEITEM child = TreeView_GetChild(tree, item)) {
      // Before descending, the next sibling is saved so it is visited after this node's subtree.
      if (next) pending.push_back(next);
      item = child;
    } else if (next) {
      item = next;
    } else if (!pending.empty()) {
      item = pending.back();
      pending.pop_back();
    } else {
      item = 0;
    }
  }
  return 0;
}

// --- tab helpers ---

int TabCtrl_InsertItem(HWND tab, int index, std::string_view text) {
  std::string copy(text);
  TCITEM item;
  item.mask = TCIF_TEXT;
  item.pszText = copy.data();
  return static_cast<int>(SendMessage(tab, TCM_INSERTITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
}
int TabCtrl_GetCurSel(HWND tab) { return static_cast<int>(SendMessage(tab, TCM_GETCURSEL, 0, 0)); }
int TabCtrl_SetCurSel(HWND tab, int index) {
  return static_cast<int>(SendMessage(tab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0));
}
// Reads the tab's text directly; an out-of-range index gives empty text.
std::string TabCtrl_GetItemText(HWND tab, int index) {
  auto* t = state<Tab>(tab);
  if (!t || index < 0 || static_cast<std::size_t>(index) >= t->items.size()) return {};
  return t->items[static_cast<std::size_t>(index)];
}

}  // namespace ostrella::win
