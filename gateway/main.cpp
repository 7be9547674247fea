// ostrella-gateway: the reference reporting service.
//
//   ostrella-gateway [--listen ADDRESS:PORT] [--db FILE|postgresql://...]
//                    [--db-connections N] [--min-members N]
//                    [--reports-per-member N] [--reports-per-address N]
//                    [--report-window SECONDS] [--trusted-proxy ADDRESS]
//                    [--max-request BYTES] [--request-timeout SECONDS]
//                    [--keep-alive SECONDS] [--delay-ms N]
//
// Prints "listening on ADDRESS:PORT" once it accepts connections; stops on
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "gateway/server.h"
#include "gateway/vote_store.h"

namespace {

using ostrella::gateway::ServerOptions;

constexpr const char* kUsage =
    "usage: ostrella-gateway [--listen ADDRESS:PORT] [--db FILE|postgresql://...] [--db-connections N]\n"
    "                        [--min-members N] [--reports-per-member N] [--reports-per-address N]\n"
    "                        [--report-window SECONDS] [--trusted-proxy ADDRESS] [--max-request BYTES]\n"
    "                        [--request-timeout SECONDS] [--keep-alive SECONDS] [--delay-ms N]\n"
    "  --listen       address and port to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --db           SQLite database of votes (default $XDG_DATA_HOME/ostrella/gateway.db; :memory:),\n"
    "                 or a PostgreSQL connection URI (postgresql://...)\n"
    "  --db-connections  PostgreSQL connections held at most (default 8)\n"
    "  --min-members  distinct members whose spam votes make a source spam (default 1)\n"
    "  --reports-per-member   reports one member identifier may send per window (default 100; 0: no limit)\n"
    "  --reports-per-address  reports one client address may send per window (default 1000; 0: no limit)\n"
    "  --report-window  the rate limits' window in seconds (default 3600)\n"
    "  --trusted-proxy  a reverse proxy's address whose X-Real-IP names the client (repeatable)\n"
    "  --max-request  largest request body in bytes (default 16777216)\n"
    "  --request-timeout  time for a whole request to arrive, first byte to last (default 30)\n"
    "  --keep-alive   time an idle connection is kept open (default 5)\n"
    "  --delay-ms     hold every answer N milliseconds before sending it, as a far service would (default 0)\n";

// The default database in the user's data folder, created 0700.
std::string defaultDatabase() {
  namespace fs = std::filesystem;
  // Picks the base folder in this order: $XDG_DATA_HOME when it is set and not empty, otherwise
  // $HOME/.local/share, otherwise the working folder. For example, HOME=/home/u with no
  // XDG_DATA_HOME gives /home/u/.local/share/ostrella/gateway.db.
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local/share";
  } else {
    base = ".";
  }
  fs::path dir = base / "ostrella";
  std::error_code ec;
  // The error_code overload keeps create_directories from throwing; a folder that already exists
  // is no error.
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return (dir / "gateway.db").string();
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  // from_chars must consume the whole text, so "12x", "" and " 12" are refused, and so is a value
  // out of the type's range. A leading '+' is refused as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseListen(std::string_view text, ServerOptions& options) {
  // Uses the last colon, so "::1:8080" gives host "::1" and port 8080. A leading colon (":8080")
  // is refused, because the host would be empty.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  int port = 0;
  // Port 0 is accepted; the real port comes back from Server::bind() and is what gets printed.
  if (!parseNumber(text.substr(colon + 1), port) || port < 0 || port > 65535) return false;
  options.host = std::string(text.substr(0, colon));
  options.port = port;
  return true;
}

// A positive number of seconds, fractions allowed ("0.5").
bool parseSeconds(std::string_view text, std::chrono::milliseconds& out) {
  double seconds = 0;
  // The check !(seconds > 0) also refuses NaN, which from_chars accepts as "nan". The 86400 bound
  // refuses "inf" and keeps the millisecond count well within int64.
  if (!parseNumber(text, seconds) || !(seconds > 0) || seconds > 86400) return false;
  // Rounds to the nearest millisecond: "0.5" gives 500. A value such as "0.0004" rounds to 0 and
  // is refused by the check that follows.
  out = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
  return out.count() > 0;
}

// Exit status 2 marks a usage error; the reason is printed first, then the usage text.
int usageError(std::string_view why) {
  std::cerr << "ostrella-gateway: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string database;
  int connections = 8;
  auto& limits = options.service.limits;
  // Every option except --help takes its value from the next argument, and the loop steps i past
  // that value.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usageError("missing value for " + std::string(arg));
    std::string_view value = argv[++i];
    if (arg == "--listen") {
      if (!parseListen(value, options)) return usageError("bad --listen " + std::string(value));
    } else if (arg == "--db") {
      database = value;
    } else if (arg == "--min-members") {
      // Parses straight into the option fields. On an error the program exits at once, so a
      // half-set field is never used.
      if (!parseNumber(value, options.service.minMembers) || options.service.minMembers < 1) {
        return usageError("bad --min-members " + std::string(value));
      }
    } else if (arg == "--db-connections") {
      if (!parseNumber(value, connections) || connections < 1 || connections > 1000) {
        return usageError("bad --db-connections " + std::string(value));
      }
    } else if (arg == "--reports-per-member") {
      // Zero is accepted and, per the usage text, turns off that limit.
      if (!parseNumber(value, limits.perMember) || limits.perMember < 0) {
        return usageError("bad --reports-per-member " + std::string(value));
      }
    } else if (arg == "--reports-per-address") {
      if (!parseNumber(value, limits.perAddress) || limits.perAddress < 0) {
        return usageError("bad --reports-per-address " + std::string(value));
      }
    } else if (arg == "--report-window") {
      if (!parseNumber(value, limits.windowSeconds) || limits.windowSeconds < 1) {
        return usageError("bad --report-window " + std::string(value));
      }
    } else if (arg == "--trusted-proxy") {
      // Repeatable: each occurrence adds one more proxy address.
      options.trustedProxies.emplace_back(value);
    } else if (arg == "--max-request") {
      if (!parseNumber(value, options.maxRequestBytes) || options.maxRequestBytes == 0) {
        return usageError("bad --max-request " + std::string(value));
      }
    } else if (arg == "--request-timeout") {
      if (!parseSeconds(value, options.requestTimeout)) return usageError("bad --request-timeout " + std::string(value));
    } else if (arg == "--keep-alive") {
      if (!parseSeconds(value, options.keepAliveTimeout)) return usageError("bad --keep-alive " + std::string(value));
    } else if (arg == "--delay-ms") {
      int ms = 0;
      if (!parseNumber(value, ms) || ms < 0 || ms > 600'000) return usageError("bad --delay-ms " + std::string(value));
      options.responseDelay = std::chrono::milliseconds(ms);
    } else {
      return usageError("unknown option " + std::string(arg));
    }
  }
  // The default folder is created only when no --db was given.
  if (database.empty()) database = defaultDatabase();

  // Signals are taken by one thread with sigwait, so the server threads
  // (which inherit this mask) never run a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGUSR1 is part of the set so that main can wake the waiter thread when run() returns on its
  // own.
  sigaddset(&stopSignals, SIGUSR1);  // from main: the server has ended
  // The mask is set before the store, the server and the waiter thread are made, so every thread
  // started afterwards inherits it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a socket the client closed returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  // `connections` is passed for any database kind; per the usage text it bounds PostgreSQL
  // connections.
  auto store = ostrella::gateway::VoteStore::open(database, connections);
  if (!store) {
    std::cerr << "ostrella-gateway: " << store.error().message << "\n";
    return 1;
  }
  // The store is declared before the server, so it is destroyed after the server that uses it.
  ostrella::gateway::Server server(**store, options);
  // Binding happens before the "listening" line, so with port 0 the printed port is the one
  // actually chosen.
  auto port = server.bind();
  if (!port) {
    std::cerr << "ostrella-gateway: " << port.error().message << "\n";
    return 1;
  }
  // Stopping ends the connections that wait for their clients at once and
  // the others after their answers; an answer that a client does not take
  // gets a grace of one second, then the process ends without it. Every
  // vote was committed when it was answered, and both stores keep committed
  // transactions across any exit.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // The waiter thread blocks in sigwait until SIGINT, SIGTERM or SIGUSR1 arrives.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    if (received == SIGUSR1) return;  // run() ended by itself
    server.stop();
    std::unique_lock lock(mutex);
    // After stop(), the waiter gives run() one second to return and set `done`. If that does not
    // happen, _Exit(0) ends the process at once, without running destructors.
    if (!finished.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) std::_Exit(0);
  });
  // std::endl flushes, so a process watching the output sees the line at once.
  std::cout << "listening on " << options.host << ":" << *port << std::endl;
  server.run();
  {
    // `done` is set under the mutex, so the waiter's predicate cannot miss it between its check
    // and its wait.
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  // Wakes the waiter's sigwait when run() ended without a stop signal. SIGUSR1 is blocked in every
  // thread, so it stays pending for sigwait instead of running a default action.
  pthread_kill(waiter.native_handle(), SIGUSR1);
  // Joining before main returns keeps the waiter from touching the mutex, `done` or the server
  // after they are destroyed.
  waiter.join();
  return 0;
}
