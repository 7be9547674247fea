// The window system: windows, procedures, properties, queues, focus and
// keyboard. Hooks live in window_hooks.cpp, controls in common_controls.cpp.
#include "platform/window_system.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/unique_fd.h"
#include "platform/window_system_internal.h"
#include "platform/window_hooks.h"

namespace ostrella::win {

namespace {

// Orders class names ignoring ASCII case, so "Edit" and "EDIT" name one registration; every
// comparison lowers both strings.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return ascii::lower(a) < ascii::lower(b); }
};

// One window's state, kept in Desktop::windows and touched only under Desktop::mu. `style` never
// holds WS_VISIBLE: visibility lives in `visible` and is merged back only by GetWindowLongPtr.
struct Window {
  std::string cls;
  std::string title;
  DWORD style = 0;
  DWORD exStyle = 0;
  int id = 0;
  HWND parent = 0;  // child windows
  HWND owner = 0;   // top-level windows
  // In creation order; FindWindowEx and childWindows walk this list.
  std::vector<HWND> children;
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  bool visible = false;
  bool enabled = true;
  RECT rect;
  // Names are matched ignoring case; a new name is appended, an existing one keeps its place.
  std::vector<std::pair<std::string, HANDLE>> props;
  DWORD thread = 0;
  // The focus that SetActiveWindow restores, used only while it is still a descendant.
  HWND lastFocus = 0;
  std::any control;
};

// One thread's input: posted messages are always taken before keystrokes.
struct Queue {
  std::mutex mu;
  std::deque<MSG> posted;
  std::deque<KEYBDINPUT> input;
  // Non-blocking, so drain returns at once when nothing was signalled.
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  UniqueFd poller;  // epoll over `wake` and the hooks' change descriptor

  // Adds one to the eventfd counter, making `wake` readable; the write's result is ignored.
  void signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
  // One read returns and zeroes the whole counter, so `wake` stays quiet until the next signal;
  // takeMessage signals again when work remains.
  void drain() const {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
  }
};

// The single process-wide window state, all of it guarded by `mu`.
struct Desktop {
  std::mutex mu;
  std::unordered_map<HWND, Window> windows;
  std::vector<HWND> topLevel;  // creation order
  std::map<std::string, WNDPROC, CaseLess> classes;
  std::uint32_t serial = 0;
  HWND active = 0;
  HWND focus = 0;
  HCURSOR cursor = 0;
  // Created on demand by queueOf and never removed; shared_ptr lets a thread use its queue without
  // holding `mu`.
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  // Indexed by the low byte of the virtual key and updated when takeInput consumes a keystroke,
  // not when SendInput queues it.
  std::array<bool, 256> keyDown{};
  std::map<HICON, std::string> icons;
  std::uint32_t iconSerial = 0;
};

Desktop& desktop() {
  static auto* d = new Desktop;  // never destroyed: hooks may run during exit
  return *d;
}

// The dwExtraInfo of the last keystroke taken on this thread, returned by GetMessageExtraInfo.
thread_local std::uintptr_t tExtraInfo = 0;

DWORD processId() {
  static const DWORD pid = static_cast<DWORD>(::getpid());
  return pid;
}

// Window and icon handles carry the creating process id in the upper 32 bits and a serial in the
// lower; pid 0x1234 with serial 5 gives 0x0000123400000005.
DWORD ownerProcess(HWND h) { return static_cast<DWORD>(h >> 32); }
bool isOurs(HWND h) { return h != 0 && ownerProcess(h) == processId(); }

// Looks the window up under the lock; nullptr when it is not ours.
Window* find(Desktop& d, HWND h) {
  // The caller must already hold d.mu.
  auto it = d.windows.find(h);
  return it == d.windows.end() ? nullptr : &it->second;
}

// Takes d.mu itself, so it must not be called with the lock held.
std::shared_ptr<Queue> queueOf(DWORD thread) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto& q = d.queues[thread];
  if (!q) q = std::make_shared<Queue>();
  return q;
}

// Cached per thread to skip the desktop lock; resetForTests empties queues but never drops them,
// so the cached pointer stays the one in the map.
std::shared_ptr<Queue> myQueue() {
  thread_local std::shared_ptr<Queue> q;
  if (!q) q = queueOf(GetCurrentThreadId());
  return q;
}

// Copies at most max-1 characters plus the terminator and returns the count without it: "Hello"
// with max 4 gives "Hel" and 3. A null buffer or a max of zero or less writes nothing and returns
// 0.
int copyOut(const std::string& s, char* buffer, int max) {
  if (!buffer || max <= 0) return 0;
  auto n = static_cast<int>(std::min<std::size_t>(s.size(), static_cast<std::size_t>(max - 1)));
  std::memcpy(buffer, s.data(), static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return n;
}

// Follows parent links while the window is a child that has a parent. Returns the first window
// that is not, or 0 when h or a link names no known window.
HWND rootOf(Desktop& d, HWND h) {
  while (auto* w = find(d, h)) {
    if (!(w->style & WS_CHILD) || !w->parent) return h;
    h = w->parent;
  }
  return 0;
}

// True only when `parent` appears on h's chain of child-to-parent links. The walk stops at the
// first non-child, so owned windows never count, and h itself is never its own descendant.
bool isDescendant(Desktop& d, HWND parent, HWND h) {
  for (auto* w = find(d, h); w && w->parent; w = find(d, w->parent)) {
    if (!(w->style & WS_CHILD)) return false;
    if (w->parent == parent) return true;
  }
  return false;
}

}  // namespace

// --- classes and windows ---------------------------------------------------

void RegisterClass(std::string_view name, WNDPROC proc) {
  auto& d = desktop();
  if (!proc) return;  // a class without a procedure could never answer
  std::lock_guard lock(d.mu);
  // Registering again under any case replaces the procedure, but the map keeps the first spelling
  // as the key, and that spelling is what windows report.
  d.classes[std::string(name)] = proc;
}

WNDPROC internal::registeredClass(std::string_view name) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto it = d.classes.find(std::string(name));
  return it == d.classes.end() ? nullptr : it->second;
}

DWORD GetCurrentProcessId() { return processId(); }

// The kernel's thread id, read once per thread.
DWORD GetCurrentThreadId() {
  thread_local const DWORD tid = static_cast<DWORD>(::syscall(SYS_gettid));
  return tid;
}

HWND CreateWindowEx(DWORD exStyle, std::string_view className, std::string_view windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, int id) {
  internal::ensureCommonControls();
  auto& d = desktop();
  HWND h = 0;
  {
    std::lock_guard lock(d.mu);
    auto cls = d.classes.find(std::string(className));
    if (cls == d.classes.end()) return 0;
    if (parent && !find(d, parent)) return 0;
    // The serial is shared by all threads and taken under the lock, so no two windows of this
    // process share a handle.
    h = (HWND{processId()} << 32) | ++d.serial;
    Window w;
    w.cls = cls->first;  // the spelling it was registered with
    w.title = std::string(windowName);
    // Visibility is applied only at the end through ShowWindow, so WM_SHOWWINDOW and activation
    // come after WM_CREATE.
    w.style = style & ~WS_VISIBLE;
    w.exStyle = exStyle;
    w.id = id;
    w.proc = cls->second;
    w.thread = GetCurrentThreadId();
    w.rect = RECT{x, y, x + width, y + height};
    // Only a WS_CHILD window with a parent becomes a child; otherwise `parent` is kept as the
    // owner of a new top-level window.
    if ((style & WS_CHILD) && parent) {
      w.parent = parent;
      d.windows[parent].children.push_back(h);
    } else {
      w.owner = parent;
      d.topLevel.push_back(h);
    }
    // Entered before the CBT hook and WM_CREATE run, so both can already query the new handle.
    d.windows.emplace(h, std::move(w));
  }
  // Both structures live until return; the hook and WM_CREATE get their addresses.
  CREATESTRUCT cs{className, windowName, style, parent, id};
  CBT_CREATEWND cbt{&cs, 0};
  // Undoes the registration without destroy messages, for a window that never received WM_CREATE.
  auto forget = [&] {
    std::lock_guard lock(d.mu);
    auto it = d.windows.find(h);
    if (it == d.windows.end()) return;
    if (auto* p = find(d, it->second.parent)) std::erase(p->children, h);
    std::erase(d.topLevel, h);
    d.windows.erase(it);
  };
  // A nonzero answer from the CBT chain vetoes creation.
  if (internal::raiseCbt(HCBT_CREATEWND, h, reinterpret_cast<LPARAM>(&cbt)) != 0) {
    forget();
    return 0;
  }
  // When WM_CREATE answers -1, the window is torn down through DestroyWindow, so its procedure
  // also sees WM_DESTROY and WM_NCDESTROY.
  if (SendMessage(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return 0;
  }
  if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  return h;
}

// The order is: the CBT veto, owned top-level windows, WM_DESTROY, the children recursively, then
// WM_NCDESTROY. The entry is erased last, so handlers can still read the window throughout.
bool DestroyWindow(HWND h) {
  auto& d = desktop();
  std::vector<HWND> children, owned;
  {
    std::lock_guard lock(d.mu);
    auto* w = find(d, h);
    if (!w) return false;
    // Copies are taken because the recursion and the messages below take the lock again.
    children = w->children;
    for (HWND t : d.topLevel) {
      if (auto* o = find(d, t); o && o->owner == h) owned.push_back(t);
    }
  }
  if (internal::raiseCbt(HCBT_DESTROYWND, h, 0) != 0) return false;
  for (HWND o : owned) DestroyWindow(o);
  SendMessage(h, WM_DESTROY, 0, 0);
  for (HWND c : children) DestroyWindow(c);
  SendMessage(h, WM_NCDESTROY, 0, 0);

  HWND activateNext = 0;
  {
    std::lock_guard lock(d.mu);
    auto it = d.windows.find(h);
    // The window may already be gone if a handler destroyed it during the messages; that still
    // counts as success.
    if (it == d.windows.end()) return true;
    // The focus is dropped when it was this window or any of its descendants.
    if (d.focus == h || (d.focus && isDescendant(d, h, d.focus))) d.focus = 0;
    if (d.active == h) {
      d.active = 0;
      // Activation falls back to the owner, but only if the owner is visible.
      if (auto* o = find(d, it->second.owner); o && o->visible) activateNext = it->second.owner;
    }
    if (auto* p = find(d, it->second.parent)) std::erase(p->children, h);
    std::erase(d.topLevel, h);
    d.windows.erase(it);
  }
  // Called after unlocking because SetActiveWindow sends messages.
  if (activateNext) SetActiveWindow(activateNext);
  return true;
}

bool IsWindow(HWND h) {
  if (h == 0) return false;
  // For another process's handle, only that process's existence is checked, with signal 0; EPERM
  // means the process exists but may not be signalled.
  if (!isOurs(h)) {
    pid_t pid = static_cast<pid_t>(ownerProcess(h));
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
  }
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  return find(d, h) != nullptr;
}

DWORD GetWindowThreadProcessId(HWND h, DWORD* pid) {
  if (!IsWindow(h)) {
    if (pid) *pid = 0;
    return 0;
  }
  if (pid) *pid = ownerProcess(h);
  // For a foreign window the process id is filled but the thread is reported as 0.
  if (!isOurs(h)) return 0;
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  return w ? w->thread : 0;
}

int GetClassName(HWND h, char* buffer, int max) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  // An unknown window still gets an empty, terminated buffer and a result of 0.
  return w ? copyOut(w->cls, buffer, max) : copyOut("", buffer, max);
}

int GetWindowText(HWND h, char* buffer, int max) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  return w ? copyOut(w->title, buffer, max) : copyOut("", buffer, max);
}

int GetWindowTextLength(HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  return w ? static_cast<int>(w->title.size()) : 0;
}

bool SetWindowText(HWND h, std::string_view text) {
  std::string copy(text);
  // The copy supplies the terminator the procedure expects; DefWindowProc answers 1, so success
  // depends on the window's procedure.
  return SendMessage(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str())) != 0;
}

std::string className(HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  return w ? w->cls : std::string();
}

std::string windowText(HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  return w ? w->title : std::string();
}

HWND GetParent(HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w) return 0;
  // A child reports its parent and a top-level window its owner.
  return (w->style & WS_CHILD) ? w->parent : w->owner;
}

HWND GetWindow(HWND h, UINT cmd) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  // Only GW_OWNER is answered; any other command gives 0.
  return w && cmd == GW_OWNER ? w->owner : 0;
}

HWND GetAncestor(HWND h, UINT flags) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  // Only GA_ROOT is answered; any other flag gives 0.
  return flags == GA_ROOT ? rootOf(d, h) : 0;
}

bool IsChild(HWND parent, HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  return isDescendant(d, parent, h);
}

// Searches the top-level list, or the parent's children, starting just after childAfter. The class
// is matched ignoring case and the title exactly; an empty filter matches anything.
HWND FindWindowEx(HWND parent, HWND childAfter, std::string_view cls, std::string_view title) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  const std::vector<HWND>* list = &d.topLevel;
  if (parent) {
    auto* p = find(d, parent);
    if (!p) return 0;
    list = &p->children;
  }
  auto it = list->begin();
  if (childAfter) {
    it = std::find(list->begin(), list->end(), childAfter);
    // A childAfter that is not in the list finds nothing.
    if (it == list->end()) return 0;
    ++it;
  }
  for (; it != list->end(); ++it) {
    auto* w = find(d, *it);
    if (!w) continue;
    if (!cls.empty() && !ascii::equalsIgnoreCase(w->cls, cls)) continue;
    if (!title.empty() && w->title != title) continue;
    return *it;
  }
  return 0;
}

std::vector<HWND> childWindows(HWND parent) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  // A copy, so callers may destroy windows while walking it.
  if (!parent) return d.topLevel;
  auto* p = find(d, parent);
  return p ? p->children : std::vector<HWND>{};
}

bool ShowWindow(HWND h, int cmd) {
  auto& d = desktop();
  bool wasVisible = false, topLevel = false, wasActive = false;
  HWND owner = 0;
  {
    std::lock_guard lock(d.mu);
    auto* w = find(d, h);
    if (!w) return false;
    wasVisible = w->visible;
    // Updated before WM_SHOWWINDOW, so the handler already sees the new state.
    w->visible = cmd != SW_HIDE;
    topLevel = !(w->style & WS_CHILD);
    wasActive = d.active == h;
    owner = w->owner;
  }
  SendMessage(h, WM_SHOWWINDOW, cmd != SW_HIDE, 0);
  // Showing a top-level window activates it; hiding the active one passes activation to its owner.
  // The result is the previous visibility.
  if (topLevel && cmd != SW_HIDE) {
    SetActiveWindow(h);
  } else if (topLevel && wasActive && owner) {
    SetActiveWindow(owner);
  }
  return wasVisible;
}

bool IsWindowVisible(HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  // Visible only when this window and every parent up to the first top-level window are visible.
  for (auto* w = find(d, h); w; w = (w->style & WS_CHILD) ? find(d, w->parent) : nullptr) {
    if (!w->visible) return false;
    if (!(w->style & WS_CHILD)) return true;
  }
  return false;
}

bool EnableWindow(HWND h, bool enable) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w) return false;
  bool wasDisabled = !w->enabled;
  w->enabled = enable;
  // Reports whether the window was disabled before the call.
  return wasDisabled;
}

bool IsWindowEnabled(HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  return w && w->enabled;
}

bool SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  // Only this process's windows can be moved.
  if (!isOurs(h) || !IsWindow(h)) return false;
  WINDOWPOS pos{h, insertAfter, x, y, cx, cy, flags};
  // A WM_WINDOWPOSCHANGING handler may rewrite `pos`, and the edited values are the ones applied;
  // insertAfter is only passed along.
  SendMessage(h, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  // Looked up again because the handler may have destroyed the window.
  if (!w) return false;
  if (!(pos.flags & SWP_NOMOVE)) {
    int width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
    // A move keeps the size and a resize keeps the top-left corner. For example, {10,10,110,60}
    // moved to 20,30 becomes {20,30,120,80}, and then sized to 50 by 40 becomes {20,30,70,70}.
    w->rect = RECT{pos.x, pos.y, pos.x + width, pos.y + height};
  }
  if (!(pos.flags & SWP_NOSIZE)) {
    w->rect.right = w->rect.left + pos.cx;
    w->rect.bottom = w->rect.top + pos.cy;
  }
  return true;
}

bool GetWindowRect(HWND h, RECT* rect) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w || !rect) return false;
  *rect = w->rect;
  return true;
}

LONG_PTR GetWindowLongPtr(HWND h, int index) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC: return fromWndProc(w->proc);
    case GWLP_USERDATA: return w->userData;
    case GWLP_ID: return w->id;
    // WS_VISIBLE is merged in from `visible`.
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style | (w->visible ? WS_VISIBLE : 0));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    default: return 0;
  }
}

LONG_PTR SetWindowLongPtr(HWND h, int index, LONG_PTR value) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w) return 0;
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      // A null procedure is refused and the result is 0.
      if (!value) return 0;
      old = fromWndProc(w->proc);
      w->proc = toWndProc(value);
      break;
    case GWLP_USERDATA: old = std::exchange(w->userData, value); break;
    case GWLP_ID: old = std::exchange(w->id, static_cast<int>(value)); break;
    // WS_VISIBLE is stripped, so visibility changes only through ShowWindow.
    case GWL_STYLE: old = static_cast<LONG_PTR>(std::exchange(w->style, static_cast<DWORD>(value) & ~WS_VISIBLE)); break;
    case GWL_EXSTYLE: old = static_cast<LONG_PTR>(std::exchange(w->exStyle, static_cast<DWORD>(value))); break;
    default: break;
  }
  return old;
}

bool SetProp(HWND h, std::string_view name, HANDLE value) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w) return false;
  for (auto& [n, v] : w->props) {
    if (ascii::equalsIgnoreCase(n, name)) {
      v = value;
      return true;
    }
  }
  w->props.emplace_back(std::string(name), value);
  return true;
}

HANDLE GetProp(HWND h, std::string_view name) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w) return 0;
  for (auto& [n, v] : w->props) {
    if (ascii::equalsIgnoreCase(n, name)) return v;
  }
  return 0;
}

HANDLE RemoveProp(HWND h, std::string_view name) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto* w = find(d, h);
  if (!w) return 0;
  for (auto it = w->props.begin(); it != w->props.end(); ++it) {
    if (ascii::equalsIgnoreCase(it->first, name)) {
      HANDLE v = it->second;
      w->props.erase(it);
      return v;
    }
  }
  return 0;
}

std::any* internal::controlData(HWND h) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  // d.windows is looked up directly, so a window still being destroyed is found.
  auto it = d.windows.find(h);  // also while being destroyed: WM_DESTROY handlers read it
  return it == d.windows.end() ? nullptr : &it->second.control;
}

// --- messages --------------------------------------------------------------

LRESULT CallWindowProc(WNDPROC proc, HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(h, msg, wParam, lParam) : 0;
}

// The procedure runs at once on the caller's thread, whichever thread owns the window. The lock is
// released first so the procedure can call back in; an unknown window gets 0.
LRESULT SendMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    auto& d = desktop();
    std::lock_guard lock(d.mu);
    auto it = d.windows.find(h);
    if (it == d.windows.end()) return 0;
    proc = it->second.proc;
  }
  return proc(h, msg, wParam, lParam);
}

LRESULT DefWindowProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto& d = desktop();
  switch (msg) {
    case WM_SETTEXT: {
      std::lock_guard lock(d.mu);
      auto* w = find(d, h);
      if (!w) return 0;
      // A null text clears the title.
      w->title = lParam ? reinterpret_cast<const char*>(lParam) : "";
      return 1;
    }
    case WM_GETTEXT: {
      std::lock_guard lock(d.mu);
      auto* w = find(d, h);
      // wParam carries the buffer size.
      return w ? copyOut(w->title, reinterpret_cast<char*>(lParam), static_cast<int>(wParam)) : 0;
    }
    case WM_GETTEXTLENGTH: return GetWindowTextLength(h);
    // Closing destroys the window; a procedure that handles WM_CLOSE itself can refuse.
    case WM_CLOSE: DestroyWindow(h); return 0;
    case WM_SYSKEYDOWN:
      // Alt+F4 closes the top-level window, whichever child has the focus.
      if (wParam == VK_F4) SendMessage(GetAncestor(h, GA_ROOT), WM_SYSCOMMAND, SC_CLOSE, 0);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of the command are masked, as with system commands.
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessage(h, WM_CLOSE, 0, 0);
      return 0;
    default: return 0;
  }
}

bool PostMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  DWORD thread = GetCurrentThreadId();
  // A null window posts to the calling thread's own queue.
  if (h) {
    auto& d = desktop();
    std::lock_guard lock(d.mu);
    auto* w = find(d, h);
    if (!w) return false;
    thread = w->thread;
  }
  return PostThreadMessage(thread, msg, wParam, lParam) || (h == 0);
}

bool PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The caller's own queue comes from the thread-local cache; another thread's queue is created if
  // it has none yet.
  auto q = threadId == GetCurrentThreadId() ? myQueue() : queueOf(threadId);
  {
    std::lock_guard lock(q->mu);
    q->posted.push_back(MSG{0, msg, wParam, lParam});
  }
  q->signal();
  return true;
}

void PostQuitMessage(int exitCode) {
  auto q = myQueue();
  {
    std::lock_guard lock(q->mu);
    // Appended behind messages already posted, so those are taken first.
    q->posted.push_back(MSG{0, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
  }
  q->signal();
}

namespace {

// Turns one queued keystroke into the key message for the window that has
// the focus now (the active window when no child has it).
bool takeInput(Queue& q, MSG* out) {
  KEYBDINPUT key;
  {
    std::lock_guard lock(q.mu);
    if (q.input.empty()) return false;
    key = q.input.front();
    q.input.pop_front();
  }
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  bool up = key.dwFlags & KEYEVENTF_KEYUP;
  // Key state follows the keystrokes as they are taken, so GetKeyState answers for what the thread
  // has read so far.
  d.keyDown[key.wVk & 0xFF] = !up;
  bool alt = d.keyDown[VK_MENU];
  bool ctrl = d.keyDown[VK_CONTROL];
  UINT message = up ? WM_KEYUP : WM_KEYDOWN;
  // Alt held without Ctrl, or Alt itself, yields system key messages. Alt then F4 gives
  // WM_SYSKEYDOWN with VK_F4, which DefWindowProc turns into a close.
  if ((alt && !ctrl) || key.wVk == VK_MENU) message = up ? WM_SYSKEYUP : WM_SYSKEYDOWN;
  // The bits are laid out as in Windows key messages: a repeat count of 1, the scan code from bit
  // 16, bit 29 for Alt, and bits 30 and 31 set on release.
  LPARAM lParam = 1 | (LPARAM{key.wScan} << 16) | (alt ? LPARAM{1} << 29 : 0) | (up ? LPARAM{3} << 30 : 0);
  // The target is chosen when the key is taken, so focus changes made by earlier messages apply.
  HWND target = d.focus ? d.focus : d.active;
  *out = MSG{target, message, key.wVk, lParam};
  tExtraInfo = key.dwExtraInfo;
  return true;
}

bool takeMessage(MSG* out) {
  // Hook libraries are brought up to date before any message runs on this thread.
  hooks::syncIfChanged();
  auto q = myQueue();
  // The counter is drained first and then raised again while work remains, so the wait descriptor
  // stays readable as long as anything is queued.
  q->drain();
  {
    std::lock_guard lock(q->mu);
    if (!q->posted.empty()) {
      *out = q->posted.front();
      q->posted.pop_front();
      if (!q->posted.empty() || !q->input.empty()) q->signal();
      return true;
    }
  }
  // A keystroke with no target window is dropped, and the loop tries the next one.
  while (takeInput(*q, out)) {
    {
      std::lock_guard lock(q->mu);
      if (!q->input.empty() || !q->posted.empty()) q->signal();
    }
    if (out->hwnd) return true;  // nobody to type into: the keystroke is lost, as on a bare desktop
  }
  return false;
}

}  // namespace

// The epoll descriptor is made lazily, once per queue, and is readable when the queue is signalled
// or when a hook record changes.
int messageWaitFd() {
  auto q = myQueue();
  if (!q->poller) {
    q->poller.reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(q->poller.get(), EPOLL_CTL_ADD, q->wake.get(), &ev);
    // A hook change wakes GetMessage, and takeMessage then calls syncIfChanged.
    if (int changes = hooks::changeFd(); changes >= 0) ::epoll_ctl(q->poller.get(), EPOLL_CTL_ADD, changes, &ev);
  }
  return q->poller.get();
}

// Never waits, and always removes the message it returns.
bool PeekMessage(MSG* msg) { return takeMessage(msg); }

bool GetMessage(MSG* msg) {
  int fd = messageWaitFd();
  // Blocks in poll until the queue or the hook records change, then tries again.
  while (!takeMessage(msg)) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  // False only for WM_QUIT.
  return msg->message != WM_QUIT;
}

bool TranslateMessage(const MSG* msg) {
  if (msg->message != WM_KEYDOWN) return false;
  auto& d = desktop();
  bool shift, ctrl;
  {
    std::lock_guard lock(d.mu);
    shift = d.keyDown[VK_SHIFT];
    ctrl = d.keyDown[VK_CONTROL];
  }
  auto vk = static_cast<unsigned>(msg->wParam);
  int ch = -1;
  if (vk >= 'A' && vk <= 'Z') {
    // With Ctrl a letter gives its control code ('C' gives 3), with Shift the upper case, and
    // otherwise the lower case ('A', 65, gives 97).
    ch = ctrl ? static_cast<int>(vk - 'A' + 1) : static_cast<int>(shift ? vk : vk + 32);
  } else if (vk >= '0' && vk <= '9' && !ctrl) {
    ch = static_cast<int>(vk);
  } else if (vk == ' ' || vk == VK_RETURN || vk == VK_TAB || vk == VK_ESCAPE || vk == 8) {
    ch = static_cast<int>(vk == VK_RETURN ? '\r' : vk);
  }
  if (ch < 0) return false;
  auto q = myQueue();
  {
    std::lock_guard lock(q->mu);
    // Queued behind what is already posted, with the key message's window and lParam.
    q->posted.push_back(MSG{msg->hwnd, WM_CHAR, static_cast<WPARAM>(ch), msg->lParam});
  }
  q->signal();
  return true;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg->hwnd) return 0;
  return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// --- focus, activation, keyboard --------------------------------------------

HWND SetActiveWindow(HWND h) {
  auto& d = desktop();
  HWND previous, restore = 0;
  {
    std::lock_guard lock(d.mu);
    auto* w = find(d, h);
    // Only known top-level windows can be activated; anything else gives 0.
    if (!w || (w->style & WS_CHILD)) return 0;
    previous = d.active;
    // Activating the window that is already active changes nothing and sends no messages.
    if (previous == h) return previous;
  }
  // The CBT chain can veto activation.
  if (internal::raiseCbt(HCBT_ACTIVATE, h, 0) != 0) return 0;
  {
    std::lock_guard lock(d.mu);
    auto* w = find(d, h);
    if (!w) return 0;
    d.active = h;
    // The remembered focus is restored if it still exists below this window; otherwise the window
    // itself takes the focus.
    restore = w->lastFocus && find(d, w->lastFocus) && isDescendant(d, h, w->lastFocus) ? w->lastFocus : h;
  }
  if (previous) SendMessage(previous, WM_ACTIVATE, 0, static_cast<LPARAM>(h));
  SendMessage(h, WM_ACTIVATE, 1, static_cast<LPARAM>(previous));
  SetFocus(restore);
  return previous;
}

HWND GetActiveWindow() {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  return d.active;
}

HWND SetFocus(HWND h) {
  auto& d = desktop();
  HWND previous, root;
  bool needActivation;
  {
    std::lock_guard lock(d.mu);
    if (!find(d, h)) return 0;
    previous = d.focus;
    if (previous == h) return previous;
    root = rootOf(d, h);
    // Focusing a window under an inactive root activates that root first.
    needActivation = d.active != root;
  }
  if (needActivation) {
    // Activation gives the focus to the root's remembered child; set it to
    // this window first so that the focus goes straight here.
    {
      std::lock_guard lock(d.mu);
      if (auto* r = find(d, root)) r->lastFocus = h;
    }
    SetActiveWindow(root);
    std::lock_guard lock(d.mu);
    // SetActiveWindow's own SetFocus call normally lands the focus here already. If activation was
    // vetoed, the focus does not move.
    if (d.focus == h || d.active != root) return previous;
  }
  // The CBT chain can veto the focus change.
  if (internal::raiseCbt(HCBT_SETFOCUS, h, static_cast<LPARAM>(previous)) != 0) return 0;
  {
    std::lock_guard lock(d.mu);
    if (!find(d, h)) return 0;
    // Read again because the hooks and the activation may have moved the focus.
    previous = d.focus;
    d.focus = h;
    if (auto* r = find(d, root)) r->lastFocus = h;
  }
  // Each side is told of the other: WM_KILLFOCUS carries the new window and WM_SETFOCUS the old
  // one.
  if (previous) SendMessage(previous, WM_KILLFOCUS, h, 0);
  SendMessage(h, WM_SETFOCUS, previous, 0);
  return previous;
}

HWND GetFocus() {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  return d.focus;
}

UINT SendInput(std::span<const INPUT> inputs) {
  DWORD thread = GetCurrentThreadId();
  {
    auto& d = desktop();
    std::lock_guard lock(d.mu);
    // Keystrokes go to the queue of the thread that owns the focus window, or the active window,
    // or else the caller's queue.
    HWND target = d.focus ? d.focus : d.active;
    if (auto* w = find(d, target)) thread = w->thread;
  }
  auto q = queueOf(thread);
  UINT n = 0;
  {
    std::lock_guard lock(q->mu);
    // Only keyboard inputs are queued and counted in the result.
    for (const auto& in : inputs) {
      if (in.type != INPUT_KEYBOARD) continue;
      q->input.push_back(in.ki);
      ++n;
    }
  }
  q->signal();
  return n;
}

std::int16_t GetKeyState(int vk) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  // Only the high bit, for a key held down, is reported; no toggle state is kept.
  return d.keyDown[static_cast<unsigned>(vk) & 0xFF] ? static_cast<std::int16_t>(-32768) : 0;
}

std::uintptr_t GetMessageExtraInfo() { return tExtraInfo; }

// --- cursor and icons --------------------------------------------------------

HCURSOR LoadCursor(int id) { return static_cast<HCURSOR>(id); }

HCURSOR SetCursor(HCURSOR cursor) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  return std::exchange(d.cursor, cursor);
}

HCURSOR GetCursor() {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  return d.cursor;
}

// Only the bytes are stored; the size arguments are ignored, and handles are built like window
// handles.
HICON CreateIconFromImage(std::string_view bytes, int, int) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  HICON h = (HICON{processId()} << 32) | ++d.iconSerial;
  d.icons.emplace(h, std::string(bytes));
  return h;
}

std::string iconImage(HICON icon) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  auto it = d.icons.find(icon);
  return it == d.icons.end() ? std::string() : it->second;
}

bool DestroyIcon(HICON icon) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  return d.icons.erase(icon) > 0;
}

void internal::resetForTests() {
  // Top-level windows are destroyed through the normal path, with hooks and messages, before
  // foreign hook libraries are unloaded.
  for (HWND h : childWindows(0)) DestroyWindow(h);
  hooks::unloadAllForTests();
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  d.windows.clear();
  d.topLevel.clear();
  d.active = d.focus = 0;
  d.cursor = 0;
  d.keyDown = {};
  // Queues are emptied but kept, so every thread's cached queue pointer stays valid; class
  // registrations, serials and icons remain.
  for (auto& [thread, q] : d.queues) {
    std::lock_guard ql(q->mu);
    q->posted.clear();
    q->input.clear();
  }
}

}  // namespace ostrella::win
