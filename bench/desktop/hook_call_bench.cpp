// A global hook runs for every window event of every process on the
// desktop, so what it costs for an event that does not concern it is paid
// everywhere. These benchmarks raise a focus event through the hook chain:
// without a hook, and with a hook that identifies the window the way the
// bridge does (whole class name compared with the classes it watches) and
// passes the event on.
//
//   build/default/bin/hook_call_bench
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/common_controls.h"
#include "platform/window_system.h"
#include "platform/window_system_internal.h"

namespace ostrella::win {
namespace {

HHOOK gHook = 0;

LRESULT identifyingHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_SETFOCUS || code == HCBT_CREATEWND || code == HCBT_ACTIVATE) {
    char cls[256];
    GetClassName(static_cast<HWND>(wParam), cls, sizeof cls);
    bool ours = std::strcmp(cls, "Outlook Express Browser Class") == 0 || std::strcmp(cls, "ATL:SysListView32") == 0 ||
                std::strcmp(cls, "#32770") == 0 || std::strcmp(cls, "Internet Explorer_Server") == 0 ||
                std::strcmp(cls, "SysTreeView32") == 0 || std::strcmp(cls, "SysTabControl32") == 0 ||
                std::strcmp(cls, "Edit") == 0;
    benchmark::DoNotOptimize(ours);
  }
  return CallNextHookEx(gHook, code, wParam, lParam);
}

LRESULT plainProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProc(h, msg, w, l); }

HWND someWindow() {
  static HWND h = [] {
    RegisterClass("SomeOtherProgramWindow", plainProc);
    return CreateWindowEx(0, "SomeOtherProgramWindow", "Editor", 0, 0, 0, 10, 10, 0, 0);
  }();
  return h;
}

void BM_FocusEventWithoutHook(benchmark::State& state) {
  HWND h = someWindow();
  for (auto _ : state) benchmark::DoNotOptimize(internal::raiseCbt(HCBT_SETFOCUS, h, 0));
}
BENCHMARK(BM_FocusEventWithoutHook);

void BM_FocusEventThroughIdentifyingHook(benchmark::State& state) {
  HWND h = someWindow();
  gHook = SetWindowsHookEx(WH_CBT, identifyingHook, GetCurrentThreadId());
  for (auto _ : state) benchmark::DoNotOptimize(internal::raiseCbt(HCBT_SETFOCUS, h, 0));
  UnhookWindowsHookEx(gHook);
}
BENCHMARK(BM_FocusEventThroughIdentifyingHook);

// A whole focus change between two windows of another program, two hook
// calls and four messages per iteration.
void BM_FocusChangeThroughIdentifyingHook(benchmark::State& state) {
  HWND a = someWindow();
  HWND b = CreateWindowEx(0, "SomeOtherProgramWindow", "Pane", WS_CHILD, 0, 0, 1, 1, a, 1);
  gHook = SetWindowsHookEx(WH_CBT, identifyingHook, GetCurrentThreadId());
  for (auto _ : state) {
    SetFocus(a);
    SetFocus(b);
  }
  UnhookWindowsHookEx(gHook);
}
BENCHMARK(BM_FocusChangeThroughIdentifyingHook);

}  // namespace
}  // namespace ostrella::win

BENCHMARK_MAIN();
