// OstrellaExpressUtil: serves the Outlook Express engine's classes to the
// suite's other processes over the session bus. The bus starts it on the
// first request (D-Bus activation); it ends after a minute without objects.
//
// Usage: OstrellaExpressUtil [--idle-exit SECONDS|MILLISECONDSms]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/settings.h"
#include "oe_engine/classes.h"

namespace {

// "90" is 90 seconds, "250ms" 250 milliseconds; nullopt when malformed.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  const bool millis = text.size() > 2 && text.substr(text.size() - 2) == "ms";
  if (millis) text.remove_suffix(2);
  if (text.empty() || text.size() > 9) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return millis ? std::chrono::milliseconds(value) : std::chrono::seconds(value);
}

// How long the objects' calls in progress may take to return once the bus
// is gone; a call that takes longer is not waited for.
constexpr auto kStopBound = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrella;
  startUp("OstrellaExpressUtil");
  std::signal(SIGPIPE, SIG_IGN);

  automation::dbus::ObjectServer::Options options;
  options.progIds = {std::string(oe::kUtilityOEProgId), std::string(oe::kUtilityProgId)};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--idle-exit" && i + 1 < argc) {
      const auto idle = parseDuration(argv[++i]);
      if (!idle) {
        std::fprintf(stderr, "OstrellaExpressUtil: bad --idle-exit value\n");
        return 2;
      }
      options.idleExit = *idle;
    } else {
      std::fprintf(stderr, "usage: OstrellaExpressUtil [--idle-exit SECONDS|MILLISECONDSms]\n");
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
    // The bus went away, and the objects' clients with it. End the objects;
    // one still busy in a call after a moment is not waited for (nobody is
    // left to answer).
    writeLog("OstrellaExpressUtil.main.Main", st.error().message);
    if (!(*server)->stop(kStopBound)) std::_Exit(1);
    return 1;
  }
  return 0;
}
