// express-sim: the stand-in mail program, driven through its control
// interface on standard input (see docs/express_sim.md).
//
//   express-sim [--identity NAME] [--view]
//
// It opens the identity's store (the first identity when none is named),
// shows its main window on the headless window system, prints "ready" and
// answers one command per line until "quit" or the end of input. With
// --view it also shows a Qt view of its windows (this needs a display).
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/settings.h"
#include "sim/express/express_accounts.h"
#include "sim/express/express_console.h"
#include "sim/express/express_store.h"
#include "sim/express/express_windows.h"
#include "sim/express_view/express_view_loop.h"

int main(int argc, char** argv) {
  using namespace ostrella;
  std::string identity;
  bool view = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--identity") == 0 && i + 1 < argc) {
      identity = argv[++i];
    } else if (std::strcmp(argv[i], "--view") == 0) {
      view = true;
    } else {
      std::fprintf(stderr, "usage: express-sim [--identity NAME] [--view]\n");
      return 2;
    }
  }
  startUp("express-sim");
  if (identity.empty()) {
    auto identities = sim::listIdentities();
    if (!identities || identities->empty()) {
      std::fprintf(stderr, "express-sim: no identity in the registry (HKCU\\Identities)\n");
      return 1;
    }
    identity = identities->front();
  }
  auto store = sim::ExpressStore::openForIdentity(identity);
  if (!store) {
    std::fprintf(stderr, "express-sim: %s\n", store.error().message.c_str());
    return 1;
  }
  sim::ExpressWindows windows(**store);
  sim::ExpressConsole console(**store, windows, identity);
  windows.pump();
  if (view) return sim::runWithView(argc, argv, windows, console);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {win::messageWaitFd(), POLLIN, 0}};
    ::poll(fds, 2, 1000);
    windows.pump();
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    std::string answers = console.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    std::fwrite(answers.data(), 1, answers.size(), stdout);
    std::fflush(stdout);
    if (console.quitRequested()) return 0;
  }
  return 0;
}
