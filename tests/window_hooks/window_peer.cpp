// A process of the desktop for hook tests. Usage:
//   window_peer install LIBRARY SYMBOL   installs a global CBT hook, prints
//                                        "installed", then waits to be killed
//   window_peer windows                  makes a main window with a focused
//                                        child, prints "created <n>" (n: hook
//                                        libraries loaded), then runs its
//                                        message loop until no hook library
//                                        is loaded and prints "unloaded"
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/shared_section.h"
#include "platform/window_system.h"

using namespace ostrella::win;

namespace {

LRESULT plainProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProc(h, msg, w, l); }

int install(const char* library, const char* symbol) {
  void* dl = ::dlopen(library, RTLD_NOW);
  auto proc = dl ? reinterpret_cast<HOOKPROC>(::dlsym(dl, symbol)) : nullptr;
  HHOOK hook = proc ? SetWindowsHookEx(WH_CBT, proc, 0) : 0;
  auto shared = ostrella::sharedValue("TestHook");
  if (!hook || !shared) return 1;
  (*shared)->store(hook);
  std::printf("installed\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int windows() {
  RegisterClass("Outlook Express Browser Class", plainProc);
  RegisterClass("Pane", plainProc);
  HWND main = CreateWindowEx(0, "Outlook Express Browser Class", "Main", WS_VISIBLE, 0, 0, 100, 100, 0, 0);
  HWND child = CreateWindowEx(0, "Pane", "Child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, main, 1);
  SetFocus(child);
  std::printf("created %zu\n", loadedHookLibraries().size());
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!loadedHookLibraries().empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{messageWaitFd(), POLLIN, 0};
    ::poll(&p, 1, 200);
    MSG msg;
    while (PeekMessage(&msg)) DispatchMessage(&msg);
  }
  std::printf("%s\n", loadedHookLibraries().empty() ? "unloaded" : "still loaded");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "install" && argc == 4) return install(argv[2], argv[3]);
  if (command == "windows") return windows();
  std::fprintf(stderr, "usage: window_peer install LIBRARY SYMBOL | windows\n");
  return 2;
}
