// OstrellaExpressUtil: serves the Outlook Express engine's classes to the
// suite's other processes over the session bus. The bus starts it on the
// first request (D-Bus activation); it ends after a minute without objects.
//
// Usage: OstrellaExpressUtil [--idle-exit SECONDS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/settings.h"
#include "oe_engine/classes.h"

int main(int argc, char** argv) {
  using namespace ostrella;
  startUp("OstrellaExpressUtil");
  std::signal(SIGPIPE, SIG_IGN);

  automation::dbus::ObjectServer::Options options;
  options.progIds = {std::string(oe::kUtilityOEProgId), std::string(oe::kUtilityProgId)};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--idle-exit" && i + 1 < argc) {
      char* end = nullptr;
      const long seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds < 0) {
        std::fprintf(stderr, "OstrellaExpressUtil: bad --idle-exit value\n");
        return 2;
      }
      options.idleExit = std::chrono::seconds(seconds);
    } else {
      std::fprintf(stderr, "usage: OstrellaExpressUtil [--idle-exit SECONDS]\n");
      return 2;
    }
  }

  oe::registerInProcessClasses();
  auto server = automation::dbus::ObjectServer::start(oe::engineServiceAddress(), std::move(options));
  if (!server) {
    writeLog("OstrellaExpressUtil.main.Main", server.error().message);
    std::fprintf(stderr, "OstrellaExpressUtil: %s\n", server.error().message.c_str());
    return 1;
  }
  if (auto st = (*server)->run(); !st) {
    // The bus went away. Objects may still be busy on their threads; the
    // process ends without waiting for them (nobody is left to answer).
    writeLog("OstrellaExpressUtil.main.Main", st.error().message);
    std::_Exit(1);
  }
  return 0;
}
