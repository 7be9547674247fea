// The subclassing dispatcher: window properties as the registry of clients,
// one static window procedure that consults them.
#include "platform/gsubclass.h"

#include <errno.h>

#include <atomic>
#include <cassert>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrella::win {

namespace {

std::atomic<internal::SetWindowLongPtrFn> gInstaller{nullptr};

thread_local UINT tCurrentMessage = WM_NULL;

// Which messages have clients on which window. The properties cannot be
// listed, and a window being destroyed must lose all of them, not only
// those of the messages its clients happen to detach.
struct Index {
  std::mutex mu;
  std::map<HWND, std::set<UINT>> messages;
};

Index& index() {
  static auto* i = new Index;  // never destroyed: windows may die during exit
  return *i;
}

void indexAdd(HWND h, UINT msg) {
  auto& i = index();
  std::lock_guard lock(i.mu);
  // Forget windows that went without passing WM_NCDESTROY through us (a
  // later subclasser that swallowed it), so the index cannot grow.
  std::erase_if(i.messages, [h](const auto& entry) { return entry.first != h && !IsWindow(entry.first); });
  i.messages[h].insert(msg);
}

void indexRemove(HWND h, UINT msg) {
  auto& i = index();
  std::lock_guard lock(i.mu);
  auto it = i.messages.find(h);
  if (it == i.messages.end()) return;
  it->second.erase(msg);
  if (it->second.empty()) i.messages.erase(it);
}

std::set<UINT> indexTake(HWND h) {
  auto& i = index();
  std::lock_guard lock(i.mu);
  auto node = i.messages.extract(h);
  return node ? std::move(node.mapped()) : std::set<UINT>{};
}

// Property names.
std::string procName(HWND h) { return std::to_string(h); }
std::string countName(HWND h) { return procName(h) + "C"; }
std::string messagePrefix(HWND h, UINT msg) { return procName(h) + "#" + std::to_string(msg); }
std::string clientCountName(HWND h, UINT msg) { return messagePrefix(h, msg) + "C"; }
std::string clientName(HWND h, UINT msg, HANDLE n) { return messagePrefix(h, msg) + "#" + std::to_string(n); }

HANDLE fromClient(ISubclass* client) { return reinterpret_cast<HANDLE>(client); }
ISubclass* toClient(HANDLE value) { return reinterpret_cast<ISubclass*>(value); }

std::vector<ISubclass*> clientsOf(HWND h, UINT msg) {
  std::vector<ISubclass*> clients;
  HANDLE n = GetProp(h, clientCountName(h, msg));
  for (HANDLE k = 1; k <= n; ++k) {
    if (auto* c = toClient(GetProp(h, clientName(h, msg, k)))) clients.push_back(c);
  }
  return clients;
}

// The position (from 1) of `client` in the message's list; 0 when absent.
HANDLE positionOf(HWND h, UINT msg, ISubclass* client) {
  HANDLE n = GetProp(h, clientCountName(h, msg));
  for (HANDLE k = 1; k <= n; ++k) {
    if (toClient(GetProp(h, clientName(h, msg, k))) == client) return k;
  }
  return 0;
}

std::string errorSource() {
  static const std::string source = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string name = ec ? std::string(program_invocation_short_name) : exe.filename().string();
    return name + ".WindowProc";
  }();
  return source;
}

SubclassError makeSubclassError(std::int32_t code, std::string description) {
  return SubclassError{vbObjectError + code, std::move(description), errorSource()};
}

LRESULT dispatch(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);

bool isDispatcherCurrent(HWND h) { return toWndProc(GetWindowLongPtr(h, GWLP_WNDPROC)) == &dispatch; }

// Takes the dispatcher out: puts the previous procedure back when the
// dispatcher is still the window's procedure. Otherwise someone subclassed
// after us and holds the dispatcher as its previous procedure, so the
// dispatcher must keep passing messages on: the previous procedure's
// property stays until the dispatcher is current again (see dispatch).
void unhook(HWND h) {
  const std::string name = procName(h);
  HANDLE previous = GetProp(h, name);
  if (previous != 0 && isDispatcherCurrent(h) && SetWindowLongPtr(h, GWLP_WNDPROC, previous) != 0) {
    RemoveProp(h, name);
  }
}

// Removes every property of ours from a window being destroyed and puts its
// procedure back, so nothing is left pointing at clients.
void releaseWindow(HWND h) {
  for (UINT msg : indexTake(h)) {
    HANDLE n = GetProp(h, clientCountName(h, msg));
    for (HANDLE k = 1; k <= n; ++k) RemoveProp(h, clientName(h, msg, k));
    RemoveProp(h, clientCountName(h, msg));
  }
  RemoveProp(h, countName(h));
  unhook(h);
  RemoveProp(h, procName(h));  // the window is going: no later message needs it
}

// Hands the message to its clients in the order they attached; without
// clients, to the previous procedure.
template <class CallPrevious>
LRESULT dispatchToClients(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, CallPrevious& callPrevious) {
  // A copy: clients may attach and detach while we go through it.
  std::vector<ISubclass*> clients = clientsOf(h, msg);
  if (clients.empty()) return callPrevious();

  struct CurrentMessageScope {
    UINT outer;
    explicit CurrentMessageScope(UINT msg) : outer(std::exchange(tCurrentMessage, msg)) {}
    ~CurrentMessageScope() { tCurrentMessage = outer; }
  } scope(msg);
  bool previousCalled = false;
  bool clientCalled = false;
  LRESULT result = 0;
  for (ISubclass* client : clients) {
    // A client detached meanwhile (by an earlier client, or in a nested
    // dispatch) is skipped: it may already be gone.
    if (positionOf(h, msg, client) == 0) continue;
    EMsgResponse mode = client->MsgResponse();
    // The previous procedure sees each message once, however many clients
    // want it to.
    if (mode == emrPreprocess && !previousCalled) {
      callPrevious();
      previousCalled = true;
    }
    result = client->WindowProc(h, msg, wParam, lParam);
    clientCalled = true;
    if (mode == emrPostProcess && !previousCalled) {
      callPrevious();
      previousCalled = true;
    }
  }
  // Every client left before its turn: the window still gets its answer.
  return clientCalled ? result : callPrevious();
}

LRESULT dispatch(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Read once: a client may detach the last attachment while we run.
  WNDPROC previous = toWndProc(GetProp(h, procName(h)));
  auto callPrevious = [&] {
    return previous ? CallWindowProc(previous, h, msg, wParam, lParam) : DefWindowProc(h, msg, wParam, lParam);
  };

  if (GetProp(h, countName(h)) == 0 && isDispatcherCurrent(h)) {
    // Every client left while a later subclasser held us in its chain, and
    // that subclasser has now put us back: step out as well.
    unhook(h);
  }

  LRESULT result = dispatchToClients(h, msg, wParam, lParam, callPrevious);
  // Windows' rule for WM_NCDESTROY: a subclass takes itself out before the
  // window is gone, leaving no property behind.
  if (msg == WM_NCDESTROY) releaseWindow(h);
  return result;
}

}  // namespace

SubclassStatus GSubclass::AttachMessage(ISubclass* client, HWND hwnd, UINT msg) {
  if (!IsWindow(hwnd)) return makeSubclassError(SubclassError::kInvalidWindow, "Invalid window");
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != GetCurrentProcessId()) {
    return makeSubclassError(SubclassError::kExternalWindow, "Can't modify external window");
  }
  // Checked before anything changes: a refused attachment must not count,
  // or the last detachment would never come and the window stay subclassed.
  assert(client != nullptr);
  if (client == nullptr || positionOf(hwnd, msg, client) != 0) {
    return makeSubclassError(SubclassError::kAlreadyHandled, "Message already handled by another class");
  }

  const std::string count = countName(hwnd);
  HANDLE attachments = GetProp(hwnd, count);
  if (attachments == 0 && GetProp(hwnd, procName(hwnd)) == 0) {
    auto install = gInstaller.load();
    if (!install) install = &SetWindowLongPtr;
    LONG_PTR previous = install(hwnd, GWLP_WNDPROC, fromWndProc(&dispatch));
    // 0 is also the answer for a window that had no procedure at all.
    if (previous == 0 && !isDispatcherCurrent(hwnd)) {
      return makeSubclassError(SubclassError::kCantSubclass, "Can't subclass window");
    }
    SetProp(hwnd, procName(hwnd), previous);
  }
  // Otherwise the dispatcher is still in the window's chain (see unhook):
  // installing it again would make it its own previous procedure.
  SetProp(hwnd, count, attachments + 1);

  const std::string clients = clientCountName(hwnd, msg);
  HANDLE n = GetProp(hwnd, clients) + 1;
  SetProp(hwnd, clientName(hwnd, msg, n), fromClient(client));
  SetProp(hwnd, clients, n);
  indexAdd(hwnd, msg);
  return {};
}

bool GSubclass::DetachMessage(ISubclass* client, HWND hwnd, UINT msg) {
  if (client == nullptr) return false;
  HANDLE k = positionOf(hwnd, msg, client);
  if (k == 0) return false;

  const std::string clients = clientCountName(hwnd, msg);
  HANDLE n = GetProp(hwnd, clients);
  // Keep the list without gaps: the clients after this one move up.
  for (HANDLE i = k; i < n; ++i) SetProp(hwnd, clientName(hwnd, msg, i), GetProp(hwnd, clientName(hwnd, msg, i + 1)));
  RemoveProp(hwnd, clientName(hwnd, msg, n));
  if (n > 1) {
    SetProp(hwnd, clients, n - 1);
  } else {
    RemoveProp(hwnd, clients);
    indexRemove(hwnd, msg);
  }

  const std::string count = countName(hwnd);
  HANDLE attachments = GetProp(hwnd, count) - 1;
  if (attachments > 0) {
    SetProp(hwnd, count, attachments);
  } else {
    RemoveProp(hwnd, count);
    unhook(hwnd);
  }
  return true;
}

UINT GSubclass::CurrentMessage() { return tCurrentMessage; }

LRESULT GSubclass::CallOldWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto previous = toWndProc(GetProp(hwnd, procName(hwnd)))) return CallWindowProc(previous, hwnd, msg, wParam, lParam);
  auto own = toWndProc(GetWindowLongPtr(hwnd, GWLP_WNDPROC));
  if (own && own != &dispatch) return CallWindowProc(own, hwnd, msg, wParam, lParam);
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

internal::SetWindowLongPtrFn internal::useSubclassInstaller(SetWindowLongPtrFn fn) { return gInstaller.exchange(fn); }

}  // namespace ostrella::win
