// The POP3 proxy's throughput, each figure beside a direct fetch from the
// same Dovecot (and, for blind relaying, beside socat) in the same run:
//   Relay20MB/unexamined   a 20 MB message without a Subject header
//   Relay20MB/examined     a 20 MB message with a Subject header and a large
//                          attachment, held whole and judged (engine that
//                          passes it: the proxy's own cost)
//   Relay20MB/realEngine   the same judged by the real engine in process
//   SmallMessages/unexamined  1,000 messages of about 5 KB, one session
//   SmallMessages/examinedPassThrough  the same with Subject headers, judged
//                          by an engine that passes them (the proxy's cost)
//   SmallMessages/examined    the same with Subject headers, judged by the
//                          real engine asking the reference reporting
//                          service on loopback
//   SmallMessages_examinedReadAhead  the same with read-ahead from the first
//                          message (readAheadWhenSlower 0): what judging
//                          side by side gives with the service on loopback
//   FarService_small/N     the same 1,000 messages judged by the real engine
//                          asking a reference service that holds every
//                          answer 40 ms (20 ms each way); far_proxy_s is the
//                          time for all 1,000, verdicts_identical is 1 when
//                          every message arrived exactly as through a proxy
//                          that judges one message at a time with the near
//                          service, spam_tagged how many were tagged
//   SmallMessages_poplib, SmallMessages_curl, Relay20MB_poplib,
//   Relay20MB_curl         the same messages judged by the real engine, but
//                          fetched by mail programs' own code, as a user's
//                          program would: Python's poplib and curl, direct
//                          and through the proxy in turn
//   SmallMessages_poplibReadAhead, SmallMessages_curlReadAhead  the same
//                          through the proxy that reads ahead from the
//                          first message
//   Relay20MB_engineServer the 20 MB message judged by the real engine in
//                          its own server process, over a private session
//                          bus, with the server's allocator as deployed
//   SmallMessages_curlEngineServer, Relay20MB_curlEngineServer,
//   SmallMessages_poplibEngineServer, Relay20MB_poplibEngineServer  the
//                          mail programs' fetches with the engine in its
//                          server process
//   JudgedMemory           peak memory for judging the 20 MB message: how
//                          much the proxy process and the engine server grow
//                          at their peak while one is judged, as multiples
//                          of the message (proxy_peak_x, engine_peak_x), and
//                          the proxy with the engine in its own process
//                          (in_process_peak_x); both allocators give large
//                          blocks back when freed (the engine server is
//                          started anew for it)
// Counters: *_MBps or *_msgps per path, and the ratios the goals are set in.
//
// Run: build/default/bin/pop3_bench (it starts Dovecot, socat, a private
// session bus and ostrella-gateway itself, on free loopback ports).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/gateway.h"
#include "common/soap_client.h"
#include "common/registry_layout.h"
#include "common/settings.h"
#include "oe_bridge/pop3_proxy.h"
#include "oe_engine/classes.h"
#include "platform/automation.h"
#include "tests/support/gateway_server.h"
#include "tests/support/pop3_server.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_env.h"

namespace {

using namespace ostrella;
using Clock = std::chrono::steady_clock;

// A mail client that does nothing but fetch: large reads, no copies.
class Fetcher {
 public:
  Fetcher(std::uint16_t port, const std::string& user, const std::string& password) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    expectOk(line());
    send("USER " + user + "\r\n");
    expectOk(line());
    send("PASS " + password + "\r\n");
    expectOk(line());
  }
  ~Fetcher() {
    send("QUIT\r\n");
    ::close(fd_);
  }

  // RETR n; returns the bytes of the body as sent (appended to `copy` when
  // given).
  std::size_t retr(int n, std::string* copy = nullptr) {
    send("RETR " + std::to_string(n) + "\r\n");
    expectOk(line());
    std::size_t total = 0;
    char tail[8] = "\r\n";
    std::size_t tailLen = 2;
    // Body bytes already read with the status line.
    std::string_view pending(buffer_.data() + start_, end_ - start_);
    start_ = end_ = 0;
    for (;;) {
      if (pending.empty()) {
        const auto got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (got <= 0) throw std::runtime_error("closed mid-message");
        pending = std::string_view(buffer_.data(), static_cast<std::size_t>(got));
      }
      // The end line may straddle two reads.
      char joint[12];
      const std::size_t front = std::min<std::size_t>(pending.size(), 4);
      std::memcpy(joint, tail, tailLen);
      std::memcpy(joint + tailLen, pending.data(), front);
      const std::string_view j(joint, tailLen + front);
      std::size_t end = std::string_view::npos;
      for (std::size_t i = 0; i < tailLen && i + 5 <= j.size(); ++i)
        if (j.substr(i, 5) == "\r\n.\r\n") {
          end = i + 5 - tailLen;
          break;
        }
      if (end == std::string_view::npos)
        if (const auto p = pending.find("\r\n.\r\n"); p != std::string_view::npos) end = p + 5;
      if (end != std::string_view::npos) {
        if (copy) copy->append(pending.substr(0, end));
        return total + end;
      }
      if (copy) copy->append(pending);
      total += pending.size();
      const std::size_t keep = std::min<std::size_t>(pending.size(), 4);
      std::string_view last = pending.substr(pending.size() - keep);
      if (keep < 4) {
        std::string t(tail, tailLen);
        t.append(last);
        t = t.substr(t.size() > 4 ? t.size() - 4 : 0);
        std::memcpy(tail, t.data(), t.size());
        tailLen = t.size();
      } else {
        std::memcpy(tail, last.data(), 4);
        tailLen = 4;
      }
      pending = {};
    }
  }

 private:
  void send(const std::string& s) {
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size()))
      throw std::runtime_error("send failed");
  }
  std::string line() {
    for (;;) {
      const std::string_view held(buffer_.data() + start_, end_ - start_);
      if (const auto lf = held.find('\n'); lf != std::string_view::npos) {
        std::string l(held.substr(0, lf + 1));
        start_ += lf + 1;
        return l;
      }
      if (end_ == buffer_.size()) throw std::runtime_error("line too long");
      const auto n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n <= 0) throw std::runtime_error("closed");
      end_ += static_cast<std::size_t>(n);
    }
  }
  static void expectOk(const std::string& l) {
    if (l.rfind("+OK", 0) != 0) throw std::runtime_error("server said: " + l);
  }

  int fd_ = -1;
  std::string buffer_ = std::string(std::size_t{1} << 20, '\0');
  std::size_t start_ = 0, end_ = 0;
};

std::string bigMessage(bool withSubject) {
  std::string m = "From: sender@example.org\r\nTo: alice@example.net\r\n";
  if (withSubject) m += "Subject: the quarterly figures\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n";
  m += "\r\n";
  if (withSubject) m += "--b\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
  while (m.size() < 20u * 1000 * 1000) m += line;
  if (withSubject) m += "--b--\r\n";
  return m;
}

std::string smallMessage(int i, bool withSubject) {
  std::string m = "Received: from mx" + std::to_string(i % 7) + ".sender.example ([81.2.69." + std::to_string(i % 250) +
                  "]) by mail.example\r\nFrom: news" + std::to_string(i) + "@sender.example\r\nTo: carol@example.net\r\n";
  if (withSubject) m += "Subject: newsletter " + std::to_string(i) + "\r\n";
  m += "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\n";
  int l = 0;
  while (m.size() < 5000) {
    m += "Line " + std::to_string(l) + " of the newsletter, words that say little.";
    if (l % 15 == 0) m += " See http://www.shop" + std::to_string((i + l) % 40) + ".example.com/item";
    m += "\r\n";
    ++l;
  }
  return m;
}

// Passes every message unchanged: the proxy's own cost of judging.
class PassThroughEngine : public automation::Dispatch {
 public:
  PassThroughEngine() {
    addMember("checkForSpam", {{automation::ParamType::kString}},
              &passThrough);
  }

 private:
  static Result<automation::Variant> passThrough(std::vector<automation::Variant>& args) {
    Result<automation::Variant> same{automation::Variant()};
    std::swap(*same, args[0]);
    return same;
  }
};

void usePassThroughEngine() {
  automation::registerClass(oe::kEngineProgId, "", []() -> Result<automation::ObjectRef> {
    return automation::ObjectRef(std::make_shared<PassThroughEngine>());
  });
}

struct World {
  testing::TempDir dir;
  testing::IsolatedSettings settings{dir.path()};
  testing::GatewayServer gateway;
  testing::ScopedEnv gatewayEnv{"OSTRELLA_GATEWAY", gateway.wsdlUrl()};
  testing::ScopedEnv programs{"OSTRELLA_PROGRAM_DIR", dir.path().string()};
  testing::Pop3Server dovecot{{.accounts = {{"big", "pw"}, {"bigsubject", "pw"}, {"small", "pw"}, {"smallsubject", "pw"}}}};
  std::uint16_t socatPort = testing::freeLoopbackPort();
  testing::ChildProcess socat{{"/usr/bin/socat",
                               "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                               "TCP:127.0.0.1:" + std::to_string(dovecot.port())}};
  std::unique_ptr<oe::Pop3Proxy> proxy;
  // Judges one message at a time: the verdicts the far-service run must
  // match.
  std::unique_ptr<oe::Pop3Proxy> unhurried;
  // Reads ahead from the first message, however fast the engine answers.
  std::unique_ptr<oe::Pop3Proxy> eager;

  World() {
    dovecot.deliver(bigMessage(false), "big");
    dovecot.deliver(bigMessage(true), "bigsubject");
    for (int i = 0; i < 1000; ++i) {
      dovecot.deliver(smallMessage(i, false), "small");
      dovecot.deliver(smallMessage(i, true), "smallsubject");
    }
    oe::ProxyOptions options;
    options.listen = {"127.0.0.1", 0};
    proxy = oe::Pop3Proxy::start(options).value();
    oe::ProxyOptions serial = options;
    unhurriedOptions(serial);
    unhurried = oe::Pop3Proxy::start(serial).value();
    oe::ProxyOptions ahead = options;
    ahead.readAheadWhenSlower = std::chrono::microseconds(0);
    eager = oe::Pop3Proxy::start(ahead).value();
  }
  static void unhurriedOptions(oe::ProxyOptions& options) { options.readAhead = 0; }
  std::string via(const std::string& user) const { return user + "/127.0.0.1:" + std::to_string(dovecot.port()); }
};

World& world() {
  static World w;
  return w;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times `fetch` on each path in turn, every iteration, so that all paths
// see the same machine load; reports rates and ratios from the median
// iteration of each path (one stalled iteration on a shared machine would
// otherwise swing a ratio). Each iteration is a session of its own on each
// path, as each fetch of a mail program is; the logins are not timed.
template <class Fetch>
void comparePaths(benchmark::State& state, const std::string& user, bool withSocat, double units,
                  const char* unitName, Fetch fetch, oe::Pop3Proxy* proxy = nullptr) {
  auto& w = world();
  std::vector<double> tDirect, tProxy, tSocat;
  for (auto _ : state) {
    Fetcher direct(w.dovecot.port(), user, "pw");
    Fetcher proxied((proxy ? proxy : w.proxy.get())->port(), w.via(user), "pw");
    std::unique_ptr<Fetcher> socat;
    if (withSocat) socat = std::make_unique<Fetcher>(w.socatPort, user, "pw");
    auto t0 = Clock::now();
    fetch(direct);
    auto t1 = Clock::now();
    fetch(proxied);
    auto t2 = Clock::now();
    if (socat) fetch(*socat);
    auto t3 = Clock::now();
    tDirect.push_back(seconds(t1 - t0));
    tProxy.push_back(seconds(t2 - t1));
    tSocat.push_back(seconds(t3 - t2));
  }
  const double d = median(tDirect), p = median(tProxy), s = median(tSocat);
  const std::string u = unitName;
  state.counters["direct_" + u] = units / d;
  state.counters["proxy_" + u] = units / p;
  state.counters["proxy_vs_direct"] = d / p;
  if (withSocat) {
    state.counters["socat_" + u] = units / s;
    state.counters["socat_vs_direct"] = d / s;
    state.counters["proxy_vs_socat"] = s / p;
  }
}

void BM_Relay20MB_unexamined(benchmark::State& state) {
  usePassThroughEngine();
  comparePaths(state, "big", true, 20.0, "MBps", [](Fetcher& f) { benchmark::DoNotOptimize(f.retr(1)); });
}

void BM_Relay20MB_examined(benchmark::State& state) {
  usePassThroughEngine();
  comparePaths(state, "bigsubject", true, 20.0, "MBps", [](Fetcher& f) { benchmark::DoNotOptimize(f.retr(1)); });
}

void BM_Relay20MB_realEngine(benchmark::State& state) {
  oe::registerInProcessClasses();
  comparePaths(state, "bigsubject", false, 20.0, "MBps", [](Fetcher& f) { benchmark::DoNotOptimize(f.retr(1)); });
}

void BM_SmallMessages_unexamined(benchmark::State& state) {
  usePassThroughEngine();
  comparePaths(state, "small", true, 1000.0, "msgps", [](Fetcher& f) {
    for (int i = 1; i <= 1000; ++i) benchmark::DoNotOptimize(f.retr(i));
  });
}

void BM_SmallMessages_examinedPassThrough(benchmark::State& state) {
  usePassThroughEngine();
  comparePaths(state, "smallsubject", true, 1000.0, "msgps", [](Fetcher& f) {
    for (int i = 1; i <= 1000; ++i) benchmark::DoNotOptimize(f.retr(i));
  });
}

void BM_SmallMessages_examined(benchmark::State& state) {
  oe::registerInProcessClasses();
  comparePaths(state, "smallsubject", false, 1000.0, "msgps", [](Fetcher& f) {
    for (int i = 1; i <= 1000; ++i) benchmark::DoNotOptimize(f.retr(i));
  });
}

void BM_SmallMessages_examinedReadAhead(benchmark::State& state) {
  oe::registerInProcessClasses();
  comparePaths(
      state, "smallsubject", false, 1000.0, "msgps",
      [](Fetcher& f) {
        for (int i = 1; i <= 1000; ++i) benchmark::DoNotOptimize(f.retr(i));
      },
      world().eager.get());
}

// Mail programs' own fetch loops, which the goals' first figures were
// taken with: Python's poplib (the library getmail and many scripts use:
// RETR after RETR, the answer read line by line) and curl (one connection,
// one RETR per URL of a range). Each fetches messages 1..count of `user`
// at `port`; the time is the program's fetch alone for poplib (it times its
// own loop) and the whole run for curl (its start is a few milliseconds).
enum class MailProgram { kPoplib, kCurl };

double programFetchSeconds(MailProgram program, std::uint16_t port, const std::string& user, int count) {
  if (program == MailProgram::kPoplib) {
    const std::string script =
        "import poplib, sys, time\n"
        "p = poplib.POP3('127.0.0.1', " + std::to_string(port) + ")\n"
        "p.user(sys.argv[1])\n"
        "p.pass_('pw')\n"
        "t = time.perf_counter()\n"
        "for i in range(1, " + std::to_string(count + 1) + "):\n"
        "    p.retr(i)\n"
        "print(time.perf_counter() - t)\n"
        "p.quit()\n";
    const auto run = testing::runCommand({"/usr/bin/python3", "-c", script, user}, {}, std::chrono::minutes(5));
    if (run.status != 0) throw std::runtime_error("poplib: " + run.err);
    return std::stod(run.out);
  }
  // The user name goes in the URL, escaped: curl would split "-u" at the
  // proxy's "host:port".
  std::string escaped;
  for (const char c : user) escaped += c == '/' ? "%2F" : c == ':' ? "%3A" : std::string(1, c);
  const auto t0 = Clock::now();
  const auto run = testing::runCommand({"/usr/bin/curl", "-sS", "-o", "/dev/null",
                                        "pop3://" + escaped + ":pw@127.0.0.1:" + std::to_string(port) + "/[1-" +
                                            std::to_string(count) + "]"},
                                       {}, std::chrono::minutes(5));
  if (run.status != 0) throw std::runtime_error("curl: " + run.err);
  return seconds(Clock::now() - t0);
}

// Direct and through the proxy with the engine registered, in turn each
// iteration; rates and the ratio from the medians.
void compareWithProgram(benchmark::State& state, MailProgram program, const std::string& user, int count,
                        double units, const char* unitName, oe::Pop3Proxy* proxy) {
  auto& w = world();
  std::vector<double> tDirect, tProxy;
  for (auto _ : state) {
    try {
      tDirect.push_back(programFetchSeconds(program, w.dovecot.port(), user, count));
      tProxy.push_back(programFetchSeconds(program, proxy->port(), w.via(user), count));
    } catch (const std::exception& e) {
      // Reported, not thrown: the servers the run started must be stopped.
      return state.SkipWithError(e.what());
    }
  }
  const double d = median(tDirect), p = median(tProxy);
  const std::string u = unitName;
  state.counters["direct_" + u] = units / d;
  state.counters["proxy_" + u] = units / p;
  state.counters["proxy_vs_direct"] = d / p;
}

// A service 40 ms away (each answer held that long), both services knowing
// the same spam relay and the lists blocking a few senders, so that some
// verdicts are spam.
struct FarService {
  testing::GatewayServer far{{"--delay-ms", "40"}};

  FarService() {
    auto& w = world();
    // The relay 81.2.69.7 (every 250th message comes through it).
    static constexpr std::string_view kHeader =
        "Received: from mx7.sender.example ([81.2.69.7]) by mail.example\r\n"
        "From: offers@spam.example\r\nTo: me@example.org\r\nSubject: Cheap\r\n";
    static constexpr std::string_view kBody = "Buy now.\r\n";
    for (const std::string& url : {w.gateway.wsdlUrl(), far.wsdlUrl()}) {
      testing::ScopedEnv service("OSTRELLA_GATEWAY", url);
      auto client = makeGatewayClient().value();
      if (!client->call("reportSpamByMemberID", {"me@example.org", reportText(kHeader, "m-1", kBody)}))
        throw std::runtime_error("cannot seed the service");
    }
    if (!settings::saveString(settings::BlackList, "news11@sender.example^news222@sender.example"))
      throw std::runtime_error("cannot write the blocked list");
  }
};

void BM_FarService_small(benchmark::State& state) {
  auto& w = world();
  static FarService far;
  oe::registerInProcessClasses();
  auto fetchAll = [](Fetcher& f, std::vector<std::string>* bodies) {
    for (int i = 1; i <= 1000; ++i) {
      if (!bodies) {
        benchmark::DoNotOptimize(f.retr(i));
        continue;
      }
      f.retr(i, &bodies->emplace_back());
    }
  };
  // The verdicts of unhurried judging, with the near service.
  std::vector<std::string> reference, judged;
  {
    testing::ScopedEnv service("OSTRELLA_GATEWAY", w.gateway.wsdlUrl());
    Fetcher serial(w.unhurried->port(), w.via("smallsubject"), "pw");
    fetchAll(serial, &reference);
  }
  testing::ScopedEnv service("OSTRELLA_GATEWAY", far.far.wsdlUrl());
  std::vector<double> tDirect, tProxy, tSerial;
  for (auto _ : state) {
    Fetcher direct(w.dovecot.port(), "smallsubject", "pw");
    auto t0 = Clock::now();
    fetchAll(direct, nullptr);
    auto t1 = Clock::now();
    Fetcher proxied(w.proxy->port(), w.via("smallsubject"), "pw");
    auto t2 = Clock::now();
    judged.clear();
    fetchAll(proxied, &judged);
    auto t3 = Clock::now();
    tDirect.push_back(seconds(t1 - t0));
    tProxy.push_back(seconds(t3 - t2));
    if (state.range(0) != 0) {
      // One message at a time, as before read-ahead.
      Fetcher serial(w.unhurried->port(), w.via("smallsubject"), "pw");
      auto t4 = Clock::now();
      fetchAll(serial, nullptr);
      tSerial.push_back(seconds(Clock::now() - t4));
    }
  }
  const double d = median(tDirect), p = median(tProxy);
  state.counters["direct_msgps"] = 1000 / d;
  state.counters["proxy_msgps"] = 1000 / p;
  state.counters["far_proxy_s"] = p;
  state.counters["proxy_vs_direct"] = d / p;
  if (!tSerial.empty()) {
    state.counters["far_serial_s"] = median(tSerial);
    state.counters["serial_vs_direct"] = d / median(tSerial);
  }
  state.counters["verdicts_identical"] = judged == reference ? 1 : 0;
  state.counters["spam_tagged"] = static_cast<double>(
      std::count_if(judged.begin(), judged.end(), [](const std::string& m) { return m.find("[Ostrella]") != std::string::npos; }));
}

// The engine server on a private session bus, started by the bus on the
// first object, with the allocator as deployed.
struct EngineServer {
  testing::PrivateBus bus{world().dir.path() / "bus", testing::binDir()};

  std::unique_ptr<sdbus::IConnection> conn = sdbus::createSessionBusConnection();
  std::unique_ptr<sdbus::IProxy> daemon = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");

  // The server's process id, 0 when it is not running.
  pid_t pid() {
    try {
      std::uint32_t id = 0;
      daemon->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(oe::engineServiceAddress().busName)
          .storeResultsTo(id);
      return static_cast<pid_t>(id);
    } catch (const sdbus::Error&) {
      return 0;
    }
  }

  // Ends the running server; the next object starts one whose allocator
  // hands every large block back to the system when freed (a fixed mmap
  // threshold), as the proxy's does in the memory benchmark, so that
  // resident memory follows live memory. False when the old one stays.
  bool restartForMemory() {
    if (const pid_t old = pid(); old != 0) {
      ::kill(old, SIGTERM);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (pid() != 0)
        if (Clock::now() > deadline) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::map<std::string, std::string> tunables{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072"}};
    daemon->callMethod("UpdateActivationEnvironment").onInterface("org.freedesktop.DBus").withArguments(tunables);
    return true;
  }
};

EngineServer& engineServer() {
  static EngineServer server;
  return server;
}

// Engine objects made from here on live in the engine server.
EngineServer& useEngineServer() {
  EngineServer& server = engineServer();
  oe::registerExpressUtilClasses();
  return server;
}

void BM_Relay20MB_engineServer(benchmark::State& state) {
  useEngineServer();
  comparePaths(state, "bigsubject", false, 20.0, "MBps", [](Fetcher& f) { benchmark::DoNotOptimize(f.retr(1)); });
}

// A mail program's judged fetch: 1,000 small messages or the 20 MB one,
// with the engine in the proxy's process or in its server process (as the
// bridge runs it), through the default proxy or the one that reads ahead
// from the first message.
enum class Engine { kInProcess, kServer };

void BM_MailProgram(benchmark::State& state, MailProgram program, bool small, Engine engine, bool eager) {
  if (engine == Engine::kServer) useEngineServer();
  else oe::registerInProcessClasses();
  auto& w = world();
  oe::Pop3Proxy* proxy = eager ? w.eager.get() : w.proxy.get();
  if (small) compareWithProgram(state, program, "smallsubject", 1000, 1000.0, "msgps", proxy);
  else compareWithProgram(state, program, "bigsubject", 1, 20.0, "MBps", proxy);
}

// A process's resident and peak resident bytes (VmRSS, VmHWM).
struct Resident {
  double rss = 0, peak = 0;
};

Resident resident(pid_t pid) {
  std::ifstream status("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  Resident r;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rss = std::stod(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) r.peak = std::stod(line.substr(6)) * 1024;
  }
  return r;
}

// Starts a process's peak anew at what it holds now.
void resetPeak(pid_t pid) {
  std::ofstream(pid ? "/proc/" + std::to_string(pid) + "/clear_refs" : std::string("/proc/self/clear_refs")) << "5";
}

// How far the proxy process (and the engine server, when `engine` is not
// 0) grows at its peak while one 20 MB message is judged on a fresh
// session, in multiples of the message; the session's first message, so
// that buffers kept for the session count.
std::pair<double, double> judgedPeak(pid_t engine) {
  auto& w = world();
  // Sessions before this one have ended and given their memory back.
  if (!oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(10))) throw std::runtime_error("sessions still running");
  Fetcher proxied(w.proxy->port(), w.via("bigsubject"), "pw");
  ::malloc_trim(0);
  resetPeak(0);
  if (engine) resetPeak(engine);
  const Resident proxyBefore = resident(0), engineBefore = engine ? resident(engine) : Resident{};
  const double size = static_cast<double>(proxied.retr(1));
  const Resident proxyAfter = resident(0), engineAfter = engine ? resident(engine) : Resident{};
  return {(proxyAfter.peak - proxyBefore.rss) / size, engine ? (engineAfter.peak - engineBefore.rss) / size : 0.0};
}

void BM_JudgedMemory(benchmark::State& state) {
  auto& w = world();
  // Large blocks go back to the system when freed: resident memory is then
  // what is in use, not what the allocator keeps for later.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  EngineServer& server = useEngineServer();
  if (!server.restartForMemory()) return state.SkipWithError("the engine server did not end");
  {
    // Starts the engine server (and its first object) before measuring.
    Fetcher warm(w.proxy->port(), w.via("small"), "pw");
    warm.retr(1);
  }
  const pid_t engine = server.pid();
  if (engine == 0) return state.SkipWithError("the engine server is not running");
  std::pair<double, double> remote, local;
  for (auto _ : state) {
    oe::registerExpressUtilClasses();
    remote = judgedPeak(engine);
    oe::registerInProcessClasses();
    local = judgedPeak(0);
  }
  state.counters["proxy_peak_x"] = remote.first;
  state.counters["engine_peak_x"] = remote.second;
  state.counters["in_process_peak_x"] = local.first;
}

BENCHMARK(BM_Relay20MB_unexamined)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Relay20MB_examined)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Relay20MB_realEngine)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_Relay20MB_engineServer)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_SmallMessages_unexamined)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SmallMessages_examinedPassThrough)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SmallMessages_examined)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallMessages_examinedReadAhead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
#define OSTRELLA_MAIL_PROGRAM(name, ...) \
  BENCHMARK_CAPTURE(BM_MailProgram, name, __VA_ARGS__)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime()
OSTRELLA_MAIL_PROGRAM(SmallMessages_poplib, MailProgram::kPoplib, true, Engine::kInProcess, false);
OSTRELLA_MAIL_PROGRAM(SmallMessages_poplibReadAhead, MailProgram::kPoplib, true, Engine::kInProcess, true);
OSTRELLA_MAIL_PROGRAM(SmallMessages_curl, MailProgram::kCurl, true, Engine::kInProcess, false);
OSTRELLA_MAIL_PROGRAM(SmallMessages_curlReadAhead, MailProgram::kCurl, true, Engine::kInProcess, true);
OSTRELLA_MAIL_PROGRAM(SmallMessages_curlEngineServer, MailProgram::kCurl, true, Engine::kServer, false);
OSTRELLA_MAIL_PROGRAM(SmallMessages_poplibEngineServer, MailProgram::kPoplib, true, Engine::kServer, false);
OSTRELLA_MAIL_PROGRAM(Relay20MB_poplib, MailProgram::kPoplib, false, Engine::kInProcess, false);
OSTRELLA_MAIL_PROGRAM(Relay20MB_curl, MailProgram::kCurl, false, Engine::kInProcess, false);
OSTRELLA_MAIL_PROGRAM(Relay20MB_curlEngineServer, MailProgram::kCurl, false, Engine::kServer, false);
OSTRELLA_MAIL_PROGRAM(Relay20MB_poplibEngineServer, MailProgram::kPoplib, false, Engine::kServer, false);
// Argument 1 also times the proxy that judges one message at a time (40 s).
BENCHMARK(BM_FarService_small)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Last: it fixes the allocator's mmap threshold for the rest of the process.
BENCHMARK(BM_JudgedMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
