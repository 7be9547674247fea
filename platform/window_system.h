// A small headless window system with the shapes of the Windows one, for
// code written against windows, window procedures, subclassing, CBT hooks
// and synthetic keystrokes: the stand-in mail program is built on it and the
// bridge's hook code runs on it as written.
//
// Windows belong to the process and thread that created them. A handle holds
// the owning process id in its upper half, so handles are unique across the
// user's session and a window of another process is recognisable as such.
// Window procedures are plain function pointers, as subclassing needs them:
// per-window state lives in window properties or the user-data slot.
//
// Hooks: a WH_CBT hook is either local to one thread of this process or
// global (thread id 0). A global hook is recorded in the runtime folder by
// the file of its shared library and the exported name of its procedure;
// every process that uses the window system loads that library when its next
// window event (or message wait) sees the hook, calls the procedure for its
// own windows' events, and unloads the library when the hook goes (removed,
// or its installer ended), calling the library's optional export
// `HookLibraryUnload` first, as Windows tells a library it is detached.
//
// Threads: each thread has its own message queue. A window's procedure runs
// on whatever thread calls SendMessage/DispatchMessage; call them on the
// thread that owns the window, as the Windows rules require.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::win {

using HWND = std::uint64_t;  // 0: no window
using HHOOK = std::uint64_t;  // 0: no hook
using HICON = std::uint64_t;  // 0: no icon
using HCURSOR = std::uint64_t;
using HIMAGELIST = std::uint64_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using LRESULT = std::int64_t;
using LONG_PTR = std::intptr_t;
using HANDLE = std::intptr_t;  // a window property's value

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using HOOKPROC = LRESULT (*)(int code, WPARAM, LPARAM);

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_WINDOWPOSCHANGING = 0x0046;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_COPY = 0x0301;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr WPARAM SC_CLOSE = 0xF060;

// CBT hook.
inline constexpr int WH_CBT = 5;
inline constexpr int HCBT_CREATEWND = 3;
inline constexpr int HCBT_DESTROYWND = 4;
inline constexpr int HCBT_ACTIVATE = 5;
inline constexpr int HCBT_SETFOCUS = 9;

// Window styles (only those that change behaviour here).
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_POPUP = 0x80000000;

// ShowWindow.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// SetWindowLongPtr / GetWindowLongPtr.
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// GetWindow / GetAncestor.
inline constexpr UINT GW_OWNER = 4;
inline constexpr UINT GA_ROOT = 2;

// SetWindowPos flags and the record WM_WINDOWPOSCHANGING carries.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
struct WINDOWPOS {
  HWND hwnd = 0;
  HWND hwndInsertAfter = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  UINT flags = 0;
};

// Virtual keys.
inline constexpr UINT VK_TAB = 9;
inline constexpr UINT VK_RETURN = 13;
inline constexpr UINT VK_SHIFT = 16;
inline constexpr UINT VK_CONTROL = 17;
inline constexpr UINT VK_MENU = 18;  // Alt
inline constexpr UINT VK_ESCAPE = 27;
inline constexpr UINT VK_DELETE = 46;
inline constexpr UINT VK_F4 = 115;

// The record HCBT_CREATEWND points its lParam at.
struct CREATESTRUCT {
  std::string_view className;
  std::string_view windowName;
  DWORD style = 0;
  HWND parent = 0;
  int id = 0;
};
struct CBT_CREATEWND {
  const CREATESTRUCT* lpcs = nullptr;
  HWND hwndInsertAfter = 0;
};

// A posted or input message as GetMessage returns it.
struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// SendInput.
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
struct KEYBDINPUT {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};
struct INPUT {
  DWORD type = INPUT_KEYBOARD;
  KEYBDINPUT ki;
};

// Cursors.
inline constexpr int IDC_ARROW = 32512;
inline constexpr int IDC_WAIT = 32514;

// Helpers for the packed parameters.
constexpr WPARAM MAKEWPARAM(unsigned low, unsigned high) { return (WPARAM{high & 0xFFFFu} << 16) | (low & 0xFFFFu); }
constexpr unsigned LOWORD(std::uint64_t v) { return static_cast<unsigned>(v & 0xFFFFu); }
constexpr unsigned HIWORD(std::uint64_t v) { return static_cast<unsigned>((v >> 16) & 0xFFFFu); }

// --- classes and windows ---------------------------------------------------

// Registers the window class `name` with `proc` as its window procedure. A
// class of the same name already registered in this process is replaced.
// The common controls (common_controls.h) register themselves.
void RegisterClass(std::string_view name, WNDPROC proc);

// Creates a window of class `className`. A child (WS_CHILD) is appended to
// its parent's children; any other window with a parent is a top-level
// window owned by it. The CBT hooks see HCBT_CREATEWND before the window's
// procedure sees WM_CREATE; a hook that answers non-zero, an unknown class
// or a parent that is not a window of this process fails the creation (0).
// WS_VISIBLE shows the window (activating a top-level one).
HWND CreateWindowEx(DWORD exStyle, std::string_view className, std::string_view windowName, DWORD style,
                    int x, int y, int width, int height, HWND parent, int id);
// Destroys the window and its children (deepest first): HCBT_DESTROYWND,
// WM_DESTROY, WM_NCDESTROY; false for a handle that is not a window here.
bool DestroyWindow(HWND hwnd);

// True for a window of this process, and for a handle of another live
// process (which this process cannot look into).
bool IsWindow(HWND hwnd);
// The process and thread that own the window; 0 for an invalid handle. The
// thread id is only known for windows of this process.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
// This process's id and the calling thread's id as the window system counts.
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// Class name and title: copied into `buffer` (at most max - 1 bytes and a
// terminating zero); the copied length, 0 for an invalid handle.
int GetClassName(HWND hwnd, char* buffer, int max);
int GetWindowText(HWND hwnd, char* buffer, int max);
int GetWindowTextLength(HWND hwnd);
bool SetWindowText(HWND hwnd, std::string_view text);
// Convenience for code that does not need fixed buffers.
std::string className(HWND hwnd);
std::string windowText(HWND hwnd);

// A child window's parent, or a top-level window's owner (as Windows'
// GetParent); 0 for none.
HWND GetParent(HWND hwnd);
HWND GetWindow(HWND hwnd, UINT cmd);
HWND GetAncestor(HWND hwnd, UINT flags);
bool IsChild(HWND parent, HWND hwnd);
// The next child of `parent` after `childAfter` (or the first) whose class
// and title match exactly (empty view: any); `parent` 0 searches the
// top-level windows of this process.
HWND FindWindowEx(HWND parent, HWND childAfter, std::string_view className, std::string_view windowName);
// Children in order; top-level windows of this process for 0.
std::vector<HWND> childWindows(HWND parent);

bool ShowWindow(HWND hwnd, int cmd);
bool IsWindowVisible(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable);
bool IsWindowEnabled(HWND hwnd);
// Moves or sizes the window: WM_WINDOWPOSCHANGING first, whose handler may
// rewrite the record.
bool SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
struct RECT {
  int left = 0, top = 0, right = 0, bottom = 0;
};
bool GetWindowRect(HWND hwnd, RECT* rect);

LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
// Returns the previous value (for GWLP_WNDPROC: the previous procedure,
// which a subclass procedure passes on with CallWindowProc); 0 and no change
// for a window of another process.
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
inline WNDPROC toWndProc(LONG_PTR value) { return reinterpret_cast<WNDPROC>(value); }
inline LONG_PTR fromWndProc(WNDPROC proc) { return reinterpret_cast<LONG_PTR>(proc); }

// Window properties: name (compared case-insensitively) to value.
bool SetProp(HWND hwnd, std::string_view name, HANDLE value);
HANDLE GetProp(HWND hwnd, std::string_view name);
HANDLE RemoveProp(HWND hwnd, std::string_view name);

// --- messages --------------------------------------------------------------

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure now and returns its answer; 0 for a window
// that is not of this process.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues the message for the thread that owns the window (hwnd 0: the
// calling thread); false when there is no such window here.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
bool PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Waits for the calling thread's next message: posted messages first, then
// the keystrokes of SendInput (addressed to the window that has the focus
// when they are taken). False for WM_QUIT.
bool GetMessage(MSG* msg);
// Takes the next message without waiting; false when there is none.
bool PeekMessage(MSG* msg);
// Turns a key-down of a character key into a WM_CHAR posted after it.
bool TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
// A descriptor that polls readable while the calling thread has messages
// waiting or the hooks changed (run PeekMessage to take them); for loops
// that also wait on other descriptors. Owned by the window system.
int messageWaitFd();

// --- focus, activation, keyboard --------------------------------------------

// Activates the top-level window (HCBT_ACTIVATE first; a hook that answers
// non-zero prevents it) and gives the focus back to the child that had it
// last. Returns the previously active window.
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
// Gives the window the keyboard focus, activating its top-level window first
// (so HCBT_ACTIVATE comes before HCBT_SETFOCUS). Returns the previous focus.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// Queues the keystrokes, in order, for the window that has the focus when
// each is taken from the queue. Returns how many were queued.
UINT SendInput(std::span<const INPUT> inputs);
// Whether the key is down, as the keystrokes taken so far left it (high bit).
std::int16_t GetKeyState(int virtualKey);
// The extra information of the keystroke being dispatched now.
std::uintptr_t GetMessageExtraInfo();

// --- hooks -------------------------------------------------------------------

// Installs a WH_CBT hook. threadId 0 makes it global: `proc` must then be an
// exported function of a shared library, which every process of the session
// loads (see above); otherwise the hook runs for that thread of this
// process only. The newest hook runs first. 0 on failure.
HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, DWORD threadId);
bool UnhookWindowsHookEx(HHOOK hook);
// Passes the event to the hook after `hook` in the chain; 0 at its end.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
// Loads and unloads global hooks now, as a window event would; for tests
// and for loops that want a removed hook's library gone promptly.
void syncGlobalHooks();
// The global hooks' libraries loaded in this process (their file paths).
std::vector<std::string> loadedHookLibraries();

// --- cursor ----------------------------------------------------------------

HCURSOR LoadCursor(int id);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();

// --- icons -----------------------------------------------------------------

// An icon made from an image file's bytes (PNG); the window system keeps the
// bytes for whoever shows the icon.
HICON CreateIconFromImage(std::string_view imageBytes, int width, int height);
std::string iconImage(HICON icon);
bool DestroyIcon(HICON icon);

// --- test support ----------------------------------------------------------

namespace internal {
// Destroys every window of this process, forgets its classes, focus and
// queues, and unloads global hook libraries: a fresh desktop for the next
// test. Hooks this process installed stay installed.
void resetForTests();
}  // namespace internal

}  // namespace ostrella::win
