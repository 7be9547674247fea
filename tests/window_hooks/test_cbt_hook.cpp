// A hook library for tests: its CBT procedure appends one line per event
// ("<pid> <code> <class>|<title>") to the file named by $TEST_HOOK_LOG, and
// its unload export appends "<pid> unload". The hook handle comes from the
// shared section "TestHook", where the installer put it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/shared_section.h"
#include "platform/window_system.h"

namespace {

void append(const std::string& line) {
  const char* path = ::getenv("TEST_HOOK_LOG");
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ostrella::win::LRESULT TestCbtProc(int code, ostrella::win::WPARAM wParam,
                                                                                    ostrella::win::LPARAM lParam) {
  using namespace ostrella::win;
  auto hwnd = static_cast<HWND>(wParam);
  append(std::to_string(::getpid()) + " " + std::to_string(code) + " " + className(hwnd) + "|" + windowText(hwnd) + "\n");
  auto hook = ostrella::sharedValue("TestHook");
  return CallNextHookEx(hook ? (*hook)->load() : 0, code, wParam, lParam);
}

extern "C" __attribute__((visibility("default"))) void HookLibraryUnload() {
  append(std::to_string(::getpid()) + " unload\n");
}
