// CBT hooks: the chain in this process, and global hooks shared with the
// other processes of the session through the runtime folder.
//
// A global hook is a record file "hooks/<handle>" holding the hook type, the
// absolute path of its library and the exported name of its procedure. The
// installer holds a shared flock on the record for as long as the hook lives,
// so a record whose lock anybody can take exclusively is stale (its installer
// ended) and is removed by whoever finds it. "hooks/.generation" is an
// 8-byte counter, mapped by every process, that installers and removers
// increase: a process compares it with the value it last saw on each window
// event, which costs one memory read when nothing changed.
#include "platform/window_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/runtime_dir.h"
#include "platform/unique_fd.h"
#include "platform/window_system.h"
#include "platform/window_system_internal.h"

namespace ostrella::win {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

struct Hook {
  HHOOK handle = 0;
  HOOKPROC proc = nullptr;
  DWORD thread = 0;        // 0: global
  std::uint64_t order = 0; // newer first
  std::string library;     // set for global hooks of other processes
};

struct LoadedLibrary {
  void* dl = nullptr;
  int hooks = 0;
};

struct Shared {
  fs::path dir;
  std::atomic<std::uint64_t>* generation = nullptr;
  UniqueFd changes;
};

struct Chain {
  std::mutex mu;
  std::vector<Hook> hooks;  // newest first
  std::uint32_t serial = 0;
  std::map<HHOOK, UniqueFd> ownRecords;  // global hooks installed here: their locks
  std::map<std::string, LoadedLibrary> libraries;
  // Read on every window event of any thread without the lock.
  std::atomic<std::uint64_t> seenGeneration{0};
  std::atomic<bool> haveForeign{false};
  std::atomic<SteadyClock::rep> lastSweep{0};
  std::mutex syncMu;  // one sync at a time
};

Chain& chain() {
  static auto* c = new Chain;  // outlives exit-time hook calls
  return *c;
}

thread_local int tHookDepth = 0;

// The shared counter and the records' folder, opened once; nullptr fields
// when the runtime folder cannot be used (global hooks then fail).
Shared& shared() {
  static Shared* s = [] {
    auto* sh = new Shared;
    auto folder = runtimeSubfolder("hooks");
    if (!folder) return sh;
    const fs::path hooks = *folder;
    UniqueFd fd(::open((hooks / ".generation").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), sizeof(std::uint64_t)) != 0) return sh;
    void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return sh;
    sh->dir = hooks;
    sh->generation = static_cast<std::atomic<std::uint64_t>*>(p);
    sh->changes.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (sh->changes) {
      ::inotify_add_watch(sh->changes.get(), hooks.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
    }
    return sh;
  }();
  return *s;
}

std::string recordName(HHOOK h) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return name;
}

void bumpGeneration() {
  if (auto* g = shared().generation) g->fetch_add(1, std::memory_order_acq_rel);
}

struct Record {
  HHOOK handle = 0;
  std::uint64_t order = 0;
  std::string library;
  std::string symbol;
};

// The live records of other processes; stale ones are removed on the way.
std::vector<Record> liveForeignRecords() {
  std::vector<Record> out;
  auto& sh = shared();
  if (sh.dir.empty()) return out;
  std::error_code ec;
  bool removed = false;
  for (const auto& entry : fs::directory_iterator(sh.dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    HHOOK handle = std::strtoull(name.c_str(), nullptr, 16);
    if (handle == 0 || (handle >> 32) == GetCurrentProcessId()) continue;
    UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: the installer ended without removing its hook.
      ::unlink(entry.path().c_str());
      removed = true;
      continue;
    }
    std::ifstream in(entry.path());
    Record r;
    r.handle = handle;
    std::string type;
    if (!std::getline(in, type) || type != std::to_string(WH_CBT)) continue;
    std::string order;
    std::getline(in, order);
    r.order = std::strtoull(order.c_str(), nullptr, 10);
    if (!std::getline(in, r.library) || !std::getline(in, r.symbol)) continue;
    out.push_back(std::move(r));
  }
  if (removed) bumpGeneration();
  return out;
}

void sortChain(Chain& c) {
  std::stable_sort(c.hooks.begin(), c.hooks.end(), [](const Hook& a, const Hook& b) { return a.order > b.order; });
}

void unloadLibrary(void* dl) {
  // The library's own clean-up first, as Windows detaches a library from a
  // process before unmapping it.
  if (auto unload = reinterpret_cast<void (*)()>(::dlsym(dl, "HookLibraryUnload"))) unload();
  ::dlclose(dl);
}

// Brings the foreign part of the chain in line with the records.
void syncNow() {
  auto& c = chain();
  std::lock_guard syncLock(c.syncMu);
  if (auto& sh = shared(); sh.changes) {
    char buf[4096];
    while (::read(sh.changes.get(), buf, sizeof buf) > 0) {
    }
  }
  if (auto* g = shared().generation) c.seenGeneration = g->load(std::memory_order_acquire);
  c.lastSweep = SteadyClock::now().time_since_epoch().count();
  auto records = liveForeignRecords();

  std::vector<std::pair<std::string, void*>> toUnload;
  {
    std::lock_guard lock(c.mu);
    for (auto it = c.hooks.begin(); it != c.hooks.end();) {
      bool foreign = !it->library.empty();
      bool wanted = std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.handle == it->handle; });
      if (foreign && !wanted) {
        auto lib = c.libraries.find(it->library);
        if (lib != c.libraries.end() && --lib->second.hooks == 0) {
          toUnload.emplace_back(lib->first, lib->second.dl);
          c.libraries.erase(lib);
        }
        it = c.hooks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [path, dl] : toUnload) unloadLibrary(dl);

  for (const auto& r : records) {
    {
      std::lock_guard lock(c.mu);
      if (std::any_of(c.hooks.begin(), c.hooks.end(), [&](const Hook& h) { return h.handle == r.handle; })) continue;
    }
    void* dl = ::dlopen(r.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) continue;
    auto proc = reinterpret_cast<HOOKPROC>(::dlsym(dl, r.symbol.c_str()));
    std::lock_guard lock(c.mu);
    auto& lib = c.libraries[r.library];
    if (lib.dl) {
      ::dlclose(dl);  // already held once
      dl = lib.dl;
    }
    lib.dl = dl;
    if (!proc) {
      if (lib.hooks == 0) {
        ::dlclose(dl);
        c.libraries.erase(r.library);
      }
      continue;
    }
    ++lib.hooks;
    c.hooks.push_back(Hook{r.handle, proc, 0, r.order, r.library});
    sortChain(c);
  }
  std::lock_guard lock(c.mu);
  c.haveForeign = !c.libraries.empty();
}

}  // namespace

void hooks::syncIfChanged() {
  if (tHookDepth > 0) return;
  auto& c = chain();
  auto* g = shared().generation;
  if (!g) return;
  bool changed = g->load(std::memory_order_acquire) != c.seenGeneration;
  if (!changed && c.haveForeign &&
      SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(c.lastSweep.load())) > std::chrono::seconds(1)) {
    changed = true;
  }
  if (changed) syncNow();
}

int hooks::changeFd() {
  auto& sh = shared();
  return sh.changes ? sh.changes.get() : -1;
}

void hooks::unloadAllForTests() {
  auto& c = chain();
  std::vector<std::pair<std::string, void*>> toUnload;
  {
    std::lock_guard lock(c.mu);
    std::erase_if(c.hooks, [](const Hook& h) { return !h.library.empty(); });
    for (auto& [path, lib] : c.libraries) toUnload.emplace_back(path, lib.dl);
    c.libraries.clear();
    c.haveForeign = false;
    if (auto* g = shared().generation) c.seenGeneration = g->load();
  }
  for (auto& [path, dl] : toUnload) unloadLibrary(dl);
}

void syncGlobalHooks() {
  if (tHookDepth == 0 && shared().generation) syncNow();
}

std::vector<std::string> loadedHookLibraries() {
  auto& c = chain();
  std::lock_guard lock(c.mu);
  std::vector<std::string> out;
  for (const auto& [path, lib] : c.libraries) out.push_back(path);
  return out;
}

HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, DWORD threadId) {
  if (idHook != WH_CBT || !proc) return 0;
  auto& c = chain();
  HHOOK handle;
  // Newest first, across processes too: the monotonic clock is the
  // machine's, the same in every process.
  auto order = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
  {
    std::lock_guard lock(c.mu);
    handle = (HHOOK{GetCurrentProcessId()} << 32) | ++c.serial;
  }
  if (threadId == 0) {
    // Another process finds the procedure by its library and exported name.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(proc), &info) == 0 || !info.dli_sname || !info.dli_fname) return 0;
    void* self = ::dlopen(nullptr, RTLD_NOW);
    void* lib = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    bool isLibrary = lib && lib != self;
    if (lib) ::dlclose(lib);
    if (self) ::dlclose(self);
    if (!isLibrary) return 0;
    std::error_code ec;
    auto path = fs::canonical(info.dli_fname, ec);
    auto& sh = shared();
    if (ec || sh.dir.empty()) return 0;
    fs::path tmp = sh.dir / ("." + recordName(handle));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return 0;
    std::string text = std::to_string(WH_CBT) + "\n" + std::to_string(order) + "\n" + path.string() + "\n" +
                       info.dli_sname + "\n";
    bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Locked before it gets its name, so nobody can find it unlocked.
    if (!written || ::flock(fd.get(), LOCK_SH) != 0 || ::rename(tmp.c_str(), (sh.dir / recordName(handle)).c_str()) != 0) {
      ::unlink(tmp.c_str());
      return 0;
    }
    std::lock_guard lock(c.mu);
    c.ownRecords.emplace(handle, std::move(fd));
    bumpGeneration();
  }
  std::lock_guard lock(c.mu);
  std::uint64_t newest = 0;
  for (const auto& h : c.hooks) newest = std::max(newest, h.order);
  c.hooks.push_back(Hook{handle, proc, threadId, std::max(order, newest + 1), {}});
  sortChain(c);
  return handle;
}

bool UnhookWindowsHookEx(HHOOK hook) {
  auto& c = chain();
  bool found = false;
  {
    std::lock_guard lock(c.mu);
    auto it = std::find_if(c.hooks.begin(), c.hooks.end(), [&](const Hook& h) { return h.handle == hook && h.library.empty(); });
    if (it != c.hooks.end()) {
      c.hooks.erase(it);
      found = true;
    }
    if (auto rec = c.ownRecords.find(hook); rec != c.ownRecords.end()) {
      ::unlink((shared().dir / recordName(hook)).c_str());
      c.ownRecords.erase(rec);  // drops the lock
    }
  }
  if (found) bumpGeneration();
  return found;
}

namespace {

// The first hook at or after `from` that runs for the calling thread.
bool nextHook(std::size_t from, Hook* out, std::size_t* at) {
  auto& c = chain();
  DWORD me = GetCurrentThreadId();
  std::lock_guard lock(c.mu);
  for (std::size_t i = from; i < c.hooks.size(); ++i) {
    if (c.hooks[i].thread == 0 || c.hooks[i].thread == me) {
      *out = c.hooks[i];
      *at = i;
      return true;
    }
  }
  return false;
}

LRESULT callHook(const Hook& h, int code, WPARAM wParam, LPARAM lParam) {
  ++tHookDepth;
  LRESULT r = h.proc(code, wParam, lParam);
  --tHookDepth;
  return r;
}

}  // namespace

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  std::size_t position = 0;
  {
    auto& c = chain();
    std::lock_guard lock(c.mu);
    auto it = std::find_if(c.hooks.begin(), c.hooks.end(), [&](const Hook& h) { return h.handle == hook; });
    if (it == c.hooks.end()) return 0;
    position = static_cast<std::size_t>(it - c.hooks.begin()) + 1;
  }
  Hook next;
  std::size_t at;
  if (!nextHook(position, &next, &at)) return 0;
  return callHook(next, code, wParam, lParam);
}

LRESULT internal::raiseCbt(int code, WPARAM wParam, LPARAM lParam) {
  hooks::syncIfChanged();
  Hook first;
  std::size_t at;
  if (!nextHook(0, &first, &at)) return 0;
  return callHook(first, code, wParam, lParam);
}

}  // namespace ostrella::win
