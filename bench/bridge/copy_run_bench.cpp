// "Add To Blocked" over 100 selected messages: the hook copies each one
// through the mail program's dialogs and hands it to the worker, which polls
// its events. Reported per message: the whole time, and the share of it the
// mail program spent waiting for the worker's acknowledgement. Arguments:
// the poll interval (100 ms is the designed one) and whether the worker
// waits on its events one after another (0) or on all at once (1).
//
//   build/default/bin/copy_run_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "oe_bridge/event_channel.h"
#include "oe_bridge/event_worker.h"
#include "oe_bridge/express_hook.h"
#include "platform/common_controls.h"
#include "platform/named_event.h"
#include "platform/shared_section.h"
#include "platform/window_system.h"
#include "sim/express/express_store.h"
#include "sim/express/express_windows.h"
#include "tests/support/test_env.h"

namespace ostrella::oe {
namespace {

using namespace win;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100;

// Time spent inside the hook's wait for the acknowledgement: measured
// around the whole hook call of each message-list focus while a request is
// out, which is where that wait happens.
Clock::duration gWaiting{};

LRESULT timingHook(int code, WPARAM w, LPARAM l) {
  bool mayWait = code == HCBT_SETFOCUS && className(static_cast<HWND>(w)) == "ATL:SysListView32";
  auto start = Clock::now();
  LRESULT r = expressCbtHook(code, w, l);
  if (mayWait) gWaiting += Clock::now() - start;
  return r;
}

void BM_AddToBlockedOverAHundredMessages(benchmark::State& state) {
  testing::TempDir dir;
  testing::IsolatedSettings settings(dir.path());
  const std::string identity = "{BE000000-0000-4000-8000-000000000001}";
  testing::store(RootKey::kCurrentUser, "Identities\\" + identity + "\\" + std::string(sim::kExpressKey), "Store Root",
                 (dir.path() / "store").string());
  auto store = sim::ExpressStore::openForIdentity(identity).value();
  (void)store->createFolder(store->root(), "Spam");
  for (int i = 0; i < kMessages; ++i) {
    (void)store->addMessage(store->inbox(), "From: s" + std::to_string(i) + "@spam.example\r\nSubject: offer " +
                                                std::to_string(i) + "\r\n\r\n" + std::string(4000, 'x') + "\r\n");
  }
  resetHookState();
  HHOOK hook = SetWindowsHookEx(WH_CBT, timingHook, GetCurrentThreadId());
  (*sharedValue(kHookSection))->store(hook);
  EventWorkerOptions options;
  options.poll = std::chrono::milliseconds(state.range(0));
  options.eventDriven = state.range(1) != 0;
  options.caller = [](const EngineCall&) {};
  EventWorker worker(options);
  worker.waitStarted(std::chrono::seconds(5));
  sim::ExpressWindows windows(*store);
  windows.pump();
  HWND toolbar = FindWindowEx(windows.folderBarFrame(), 0, TOOLBARCLASSNAME, "");
  Clock::duration total{};
  for (auto _ : state) {
    windows.openFolder(store->inbox());
    SetFocus(windows.messageList());
    ListView_SetItemState(windows.messageList(), -1, LVIS_SELECTED, LVIS_SELECTED);
    gWaiting = {};
    auto start = Clock::now();
    Toolbar_ClickButton(toolbar, kAddToBlockedCommand);
    windows.pump();
    total += Clock::now() - start;
    state.PauseTiming();
    // Back to the Inbox for the next round.
    for (const auto& m : store->messages(store->findFolder("Spam")->id)) (void)store->moveMessage(m.id, store->inbox());
    windows.refresh();
    state.ResumeTiming();
  }
  double perMessage = std::chrono::duration<double, std::milli>(total).count() / (kMessages * state.iterations());
  state.counters["ms_per_message"] = perMessage;
  state.counters["waiting_share"] =
      std::chrono::duration<double>(gWaiting).count() / std::chrono::duration<double>(total).count() * state.iterations();
  UnhookWindowsHookEx(hook);
  win::internal::resetForTests();
}
BENCHMARK(BM_AddToBlockedOverAHundredMessages)
    ->Args({100, 0})
    ->Args({10, 0})
    ->Args({1, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrella::oe

BENCHMARK_MAIN();
