// Saves a picture of express-sim's view: the sample desk (a few messages,
// a Spam folder) with the bridge's hook running, so the folder bar holds the
// suite's own toolbar, and a message selected. scripts/screenshots.sh runs
// it under Xvfb.
//
// Usage: express_view_screenshot FILE
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

#include "oe_bridge/event_channel.h"
#include "oe_bridge/express_hook.h"
#include "platform/shared_section.h"
#include "sim/express_view/express_view.h"
#include "tests/gui/express_view_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: express_view_screenshot FILE\n");
    return 2;
  }
  QApplication app(argc, argv);
  const QString file = QString::fromLocal8Bit(argv[1]);
  // The bridge's hook procedure for this thread's windows, as the global
  // hook runs it in the mail program.
  using namespace ostrella;
  oe::resetHookState();
  win::HHOOK hook = win::SetWindowsHookEx(
      win::WH_CBT, [](int code, win::WPARAM w, win::LPARAM l) { return oe::expressCbtHook(code, w, l); },
      win::GetCurrentThreadId());
  if (auto section = sharedValue(oe::kHookSection)) (*section)->store(hook);
  ostrella::testing::ExpressDesk desk(false);
  ostrella::win::ListView_SetItemState(desk.windows().messageList(), 0, ostrella::win::LVIS_SELECTED,
                                       ostrella::win::LVIS_SELECTED);
  ostrella::sim::ExpressView view(desk.windows(), [&desk] { desk.windows().pump(); });
  view.resize(860, 420);
  view.show();
  int status = 1;
  QTimer::singleShot(300, &view, [&] {
    status = view.grab().save(file) ? 0 : 1;
    if (status != 0) std::fprintf(stderr, "express_view_screenshot: cannot write %s\n", argv[1]);
    app.quit();
  });
  app.exec();
  return status;
}
