// The common controls of the window system: toolbar with image list, list
// view, tree view, edit, tab control and the dialog class "#32770". They
// answer the messages code written for the Windows controls sends, with the
// same numbers and records, and notify their parent the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_system.h"

namespace ostrella::win {

inline constexpr std::string_view TOOLBARCLASSNAME = "ToolbarWindow32";
inline constexpr std::string_view WC_LISTVIEW = "SysListView32";
inline constexpr std::string_view WC_TREEVIEW = "SysTreeView32";
inline constexpr std::string_view WC_EDIT = "Edit";
inline constexpr std::string_view WC_TABCONTROL = "SysTabControl32";
inline constexpr std::string_view WC_DIALOG = "#32770";

// The procedure of a registered class (for a class built on another, such
// as a list view under another name); nullptr when unknown.
WNDPROC classProcedure(std::string_view className);

// The header of every WM_NOTIFY record.
struct NMHDR {
  HWND hwndFrom = 0;
  std::uintptr_t idFrom = 0;
  int code = 0;
};

// --- image list ---------------------------------------------------------------

inline constexpr UINT ILC_COLOR32 = 0x0020;
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
// Adds (index -1) or replaces an image; the image's index, -1 on failure.
int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
inline int ImageList_AddIcon(HIMAGELIST list, HICON icon) { return ImageList_ReplaceIcon(list, -1, icon); }
int ImageList_GetImageCount(HIMAGELIST list);
HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT flags);
bool ImageList_Destroy(HIMAGELIST list);

// --- toolbar -------------------------------------------------------------------

inline constexpr DWORD TBSTYLE_LIST = 0x1000;
inline constexpr std::uint8_t TBSTATE_ENABLED = 0x04;
inline constexpr std::uint8_t BTNS_BUTTON = 0x00;
inline constexpr UINT TB_ENABLEBUTTON = WM_USER + 1;
inline constexpr UINT TB_ISBUTTONENABLED = WM_USER + 9;
inline constexpr UINT TB_ADDBUTTONSA = WM_USER + 20;
inline constexpr UINT TB_GETBUTTON = WM_USER + 23;
inline constexpr UINT TB_BUTTONCOUNT = WM_USER + 24;
inline constexpr UINT TB_ADDSTRINGA = WM_USER + 28;
inline constexpr UINT TB_BUTTONSTRUCTSIZE = WM_USER + 30;
inline constexpr UINT TB_SETBUTTONSIZE = WM_USER + 31;
inline constexpr UINT TB_AUTOSIZE = WM_USER + 33;
inline constexpr UINT TB_GETBUTTONTEXTA = WM_USER + 45;
inline constexpr UINT TB_SETIMAGELIST = WM_USER + 48;
inline constexpr UINT TB_GETIMAGELIST = WM_USER + 49;
inline constexpr UINT TB_GETBUTTONSIZE = WM_USER + 58;
inline constexpr unsigned BN_CLICKED = 0;

// The button record of TB_ADDBUTTONSA and TB_GETBUTTON: always this
// structure. TB_BUTTONSTRUCTSIZE is answered (callers written for a 32-bit
// system announce 20 bytes) but changes nothing: the records are never read
// or written at another size.
struct TBBUTTON {
  int iBitmap = 0;
  int idCommand = 0;
  std::uint8_t fsState = 0;
  std::uint8_t fsStyle = 0;
  std::uint8_t bReserved[2] = {0, 0};
  std::uintptr_t dwData = 0;
  std::intptr_t iString = 0;
};

// Clicks the button as a user would: WM_COMMAND (the command id, BN_CLICKED;
// lParam the toolbar) to the toolbar's parent. False for a disabled or
// unknown button.
bool Toolbar_ClickButton(HWND toolbar, int commandId);

// --- list view -------------------------------------------------------------------

inline constexpr UINT LVM_FIRST = 0x1000;
inline constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
inline constexpr UINT LVM_GETITEMA = LVM_FIRST + 5;
inline constexpr UINT LVM_INSERTITEMA = LVM_FIRST + 7;
inline constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
inline constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
inline constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
inline constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
inline constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
inline constexpr UINT LVM_GETITEMTEXTA = LVM_FIRST + 45;
inline constexpr UINT LVM_SETITEMTEXTA = LVM_FIRST + 46;
inline constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
inline constexpr UINT LVIF_TEXT = 0x0001;
inline constexpr UINT LVIF_PARAM = 0x0004;
inline constexpr UINT LVIF_STATE = 0x0008;
inline constexpr UINT LVIS_FOCUSED = 0x0001;
inline constexpr UINT LVIS_SELECTED = 0x0002;
inline constexpr UINT LVNI_ALL = 0x0000;
inline constexpr UINT LVNI_SELECTED = 0x0002;
inline constexpr int LVN_ITEMCHANGED = -101;
inline constexpr int LVN_ODSTATECHANGED = -115;

struct LVITEM {
  UINT mask = 0;
  int iItem = 0;
  int iSubItem = 0;
  UINT state = 0;
  UINT stateMask = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  LPARAM lParam = 0;
};
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem = -1;
  int iSubItem = 0;
  UINT uNewState = 0;
  UINT uOldState = 0;
  UINT uChanged = 0;
  LPARAM lParam = 0;
};
struct NMLVODSTATECHANGE {
  NMHDR hdr;
  int iFrom = 0;
  int iTo = 0;
  UINT uNewState = 0;
  UINT uOldState = 0;
};

int ListView_GetItemCount(HWND list);
int ListView_GetSelectedCount(HWND list);
// The next item after `start` (-1: from the first) with all `flags` states.
int ListView_GetNextItem(HWND list, int start, UINT flags);
// Sets the masked state bits of item `index` (-1: every item).
bool ListView_SetItemState(HWND list, int index, UINT state, UINT mask);
UINT ListView_GetItemState(HWND list, int index, UINT mask);
// Appends (index past the end) or inserts an item with its first column's
// text and an application value; returns its index.
int ListView_InsertItem(HWND list, int index, std::string_view text, LPARAM param);
bool ListView_SetItemText(HWND list, int index, int subItem, std::string_view text);
std::string ListView_GetItemText(HWND list, int index, int subItem);
LPARAM ListView_GetItemParam(HWND list, int index);
bool ListView_DeleteAllItems(HWND list);

// --- tree view -------------------------------------------------------------------

using HTREEITEM = std::uintptr_t;  // 0: none
inline constexpr HTREEITEM TVI_ROOT = static_cast<HTREEITEM>(-0x10000);
inline constexpr HTREEITEM TVI_FIRST = static_cast<HTREEITEM>(-0x0FFFF);
inline constexpr HTREEITEM TVI_LAST = static_cast<HTREEITEM>(-0x0FFFE);
inline constexpr UINT TV_FIRST = 0x1100;
inline constexpr UINT TVM_INSERTITEMA = TV_FIRST + 0;
inline constexpr UINT TVM_DELETEITEM = TV_FIRST + 1;
inline constexpr UINT TVM_EXPAND = TV_FIRST + 2;
inline constexpr UINT TVM_GETCOUNT = TV_FIRST + 5;
inline constexpr UINT TVM_GETNEXTITEM = TV_FIRST + 10;
inline constexpr UINT TVM_SELECTITEM = TV_FIRST + 11;
inline constexpr UINT TVM_GETITEMA = TV_FIRST + 12;
inline constexpr UINT TVM_SETITEMA = TV_FIRST + 13;
inline constexpr UINT TVGN_ROOT = 0x0000;
inline constexpr UINT TVGN_NEXT = 0x0001;
inline constexpr UINT TVGN_PREVIOUS = 0x0002;
inline constexpr UINT TVGN_PARENT = 0x0003;
inline constexpr UINT TVGN_CHILD = 0x0004;
inline constexpr UINT TVGN_CARET = 0x0009;
inline constexpr UINT TVIF_TEXT = 0x0001;
inline constexpr UINT TVIF_PARAM = 0x0004;
inline constexpr UINT TVIF_STATE = 0x0008;
inline constexpr UINT TVIF_HANDLE = 0x0010;
inline constexpr UINT TVIS_SELECTED = 0x0002;
inline constexpr UINT TVIS_EXPANDED = 0x0020;
inline constexpr UINT TVE_COLLAPSE = 0x0001;
inline constexpr UINT TVE_EXPAND = 0x0002;
inline constexpr int TVN_SELCHANGED = -402;

struct TVITEM {
  UINT mask = 0;
  HTREEITEM hItem = 0;
  UINT state = 0;
  UINT stateMask = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  LPARAM lParam = 0;
};
struct TVINSERTSTRUCT {
  HTREEITEM hParent = TVI_ROOT;
  HTREEITEM hInsertAfter = TVI_LAST;
  TVITEM item;
};
struct NMTREEVIEW {
  NMHDR hdr;
  TVITEM itemOld;
  TVITEM itemNew;
};

HTREEITEM TreeView_InsertItem(HWND tree, HTREEITEM parent, std::string_view text, LPARAM param = 0);
HTREEITEM TreeView_GetRoot(HWND tree);
HTREEITEM TreeView_GetChild(HWND tree, HTREEITEM item);
HTREEITEM TreeView_GetNextSibling(HWND tree, HTREEITEM item);
HTREEITEM TreeView_GetParent(HWND tree, HTREEITEM item);
HTREEITEM TreeView_GetSelection(HWND tree);
bool TreeView_SelectItem(HWND tree, HTREEITEM item);
std::string TreeView_GetItemText(HWND tree, HTREEITEM item);
UINT TreeView_GetItemState(HWND tree, HTREEITEM item, UINT mask);
bool TreeView_SetItemState(HWND tree, HTREEITEM item, UINT state, UINT mask);
LPARAM TreeView_GetItemParam(HWND tree, HTREEITEM item);
int TreeView_GetCount(HWND tree);
bool TreeView_DeleteAllItems(HWND tree);

// Depth-first search from `start` (the root when 0): the item itself, then
// its first child's chain, then its next siblings. Whole names compare,
// ignoring ASCII case. 0 when nothing matches or the tree is empty.
HTREEITEM TreeView_Search(HWND tree, HTREEITEM start, std::string_view name);

// --- edit ------------------------------------------------------------------------

inline constexpr UINT EM_GETSEL = 0x00B0;
inline constexpr UINT EM_SETSEL = 0x00B1;
// The edit's text and selection; typed characters (WM_CHAR) replace the
// selection, WM_COPY puts the selected text on the clipboard as CF_TEXT.

// --- tab control ---------------------------------------------------------------

inline constexpr UINT TCM_FIRST = 0x1300;
inline constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
inline constexpr UINT TCM_INSERTITEMA = TCM_FIRST + 7;
inline constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
inline constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
inline constexpr UINT TCIF_TEXT = 0x0001;
struct TCITEM {
  UINT mask = 0;
  char* pszText = nullptr;
};
int TabCtrl_InsertItem(HWND tab, int index, std::string_view text);
int TabCtrl_GetCurSel(HWND tab);
int TabCtrl_SetCurSel(HWND tab, int index);
std::string TabCtrl_GetItemText(HWND tab, int index);

// --- dialog --------------------------------------------------------------------------

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

}  // namespace ostrella::win
