// New-mail latency of OstrellaMail --headless with the add-in.
//
// Usage: mail_app_latency_bench [--no-alert] [RATE:COUNT ...]
//        (default 1:30 200:1000; --no-alert: AlertNewSpamFound "False")
//
// For each RATE (messages per second) COUNT spam messages are delivered
// into the Inbox the way a delivery agent does (written into tmp/, renamed
// into new/), one every 1/RATE seconds; the time from each rename to the
// message's arrival in Spam (inotify on .Spam/cur) is its latency. Prints
// the median, 95th percentile and maximum per rate. The reference service
// runs on loopback and knows the spam domain; the spam alert is a script
// that does nothing.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/gateway.h"
#include "common/registry_layout.h"
#include "common/settings.h"
#include "mail_store/maildir.h"
#include "tests/support/gateway_server.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Arrival times in Spam by unique name (the part before ":2,").
class SpamWatch {
 public:
  // Opens a nonblocking inotify descriptor on the Spam cur folder for files created or moved in,
  // then starts the reader thread. The watch has to exist before the first delivery, or that
  // message's arrival event is never seen.
  explicit SpamWatch(const fs::path& cur) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd_, cur.c_str(), IN_MOVED_TO | IN_CREATE);
    thread_ = std::thread([this] { run(); });
  }
  // The stop flag is set before the join, and run() checks it only between 50 ms polls, so
  // destruction can wait about that long. The descriptor is closed only after the thread has
  // stopped reading it.
  ~SpamWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Returns the first arrival time recorded for a unique name, or nothing yet. measure() polls
  // this, because run() fills the map from its own thread.
  std::optional<Clock::time_point> arrival(const std::string& unique) {
    std::lock_guard lock(mu_);
    auto it = arrived_.find(unique);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return arrived_.size();
  }

 private:
  // Polls with a 50 ms timeout so that stop_ is noticed, then drains the descriptor until read()
  // stops returning data. Every event drained after one wakeup gets the same timestamp, taken when
  // poll returned.
  void run() {
    alignas(inotify_event) char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto now = Clock::now();
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
          // Each record is a fixed header followed by ev->len bytes of padded name, so the cursor
          // moves past both before any skip.
          auto* ev = reinterpret_cast<inotify_event*>(at);
          at += sizeof(inotify_event) + ev->len;
          if (!ev->len) continue;
          std::string name = ev->name;
          // Strips the flag suffix so the key matches the delivered unique name, e.g.
          // "1800000003.M3P1.bench:2,S" becomes "1800000003.M3P1.bench". A name without a colon is
          // kept whole.
          name = name.substr(0, name.find(':'));
          std::lock_guard lock(mu_);
          // emplace keeps the earliest time, so a later event for the same name, such as a create
          // followed by a move, does not overwrite it.
          arrived_.emplace(name, now);
        }
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> arrived_;
};

// The sender and the link are on the domain that run() reported to the reference service. n only
// changes the Subject, so no two messages have the same text.
std::string spam(int n) {
  return "Received: from mx.example.net (mx.example.net [192.0.2.10]) by mail.example.org\r\n"
         "From: <offers@spam-shop.com>\r\nTo: alice@example.org\r\nSubject: Cheap watches " +
         std::to_string(n) + "\r\n\r\nBuy now at http://www.spam-shop.com/buy\r\n";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0, p95 = 0, max = 0;
  std::size_t lost = 0;
};

// Delivers `count` messages at `rate` per second; `next` numbers them.
Figures measure(const fs::path& maildir, SpamWatch& watch, double rate, int count, int& next) {
  std::vector<std::pair<std::string, Clock::time_point>> delivered;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Each delivery is scheduled at start + i/rate rather than after a fixed sleep, so the time
    // spent writing does not add up. At rate 200, message 7 is due at 35 ms.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate)));
    // next is shared across calls, so names never repeat between the warm-up and later runs. This
    // matters because the watch keeps only the first arrival per name. next=0 gives
    // "1800000000.M0P1.bench".
    const std::string unique = std::to_string(1800000000 + next) + ".M" + std::to_string(next) + "P1.bench";
    ++next;
    // The file is complete in tmp before the rename makes it visible in new, and the latency clock
    // starts after the rename.
    std::ofstream(maildir / "tmp" / unique, std::ios::binary) << spam(next);
    fs::rename(maildir / "tmp" / unique, maildir / "new" / unique);
    delivered.emplace_back(unique, Clock::now());
  }
  // One 120 s deadline covers all the waiting that follows delivery. Messages still missing when
  // it passes count as lost.
  const auto deadline = Clock::now() + 120s;
  std::vector<double> latencies;
  Figures f;
  for (const auto& [unique, at] : delivered) {
    std::optional<Clock::time_point> arrived;
    while (!(arrived = watch.arrival(unique)) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!arrived) {
      ++f.lost;
      continue;
    }
    latencies.push_back(ms(*arrived - at));
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // For an even count the median is the upper middle value. With 30 latencies the median is
    // index 15 and p95 is index 28; with 1000 they are 500 and 950.
    f.median = latencies[latencies.size() / 2];
    f.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    f.max = latencies.back();
  }
  return f;
}

// owner_all replaces every permission bit with read, write and execute for the owner, so the
// script can be run.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

int run(int argc, char** argv) {
  std::vector<std::pair<double, int>> runs;
  bool alert = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-alert") {
      alert = false;
      continue;
    }
    const auto colon = a.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "usage: %s [--no-alert] [RATE:COUNT ...]\n", argv[0]);
      return 2;
    }
    // "50:200" means 50 messages per second, 200 messages. stod and stoi read the text on either
    // side of the first colon.
    runs.emplace_back(std::stod(a.substr(0, colon)), std::stoi(a.substr(colon + 1)));
  }
  // With no RATE:COUNT given, the run is 30 messages at 1/s, then 1000 at 200/s.
  if (runs.empty()) runs = {{1, 30}, {200, 1000}};

  testing::TempDir dir;
  testing::IsolatedSettings settings(dir.path());
  testing::ProxyFreeEnvironment noProxy;
  const fs::path maildir = dir / "Maildir";
  (void)mailstore::maildir::createMaildir(maildir);
  const fs::path programs = dir / "programs";
  fs::create_directories(programs);
  // The programs folder holds the add-in library as a symlink and a spam alert script that does
  // nothing. OSTRELLA_PROGRAM_DIR below points the program there.
  fs::create_symlink(testing::binDir() / "libOstrellaForOutlook.so", programs / "libOstrellaForOutlook.so");
  writeScript(programs / "OstrellaSpamAlert", "exit 0\n");
  testing::GatewayServer gateway;
  testing::ScopedEnv gatewayAddress("OSTRELLA_GATEWAY", gateway.wsdlUrl());
  testing::ScopedEnv programDir("OSTRELLA_PROGRAM_DIR", programs.string());
  testing::ScopedEnv store("OSTRELLA_MAILDIR", maildir.string());
  testing::ScopedEnv home("HOME", dir.path().string());
  testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  {
    // The spam domain is reported before the program starts, so the service already judges it as
    // spam when the first message is read.
    auto client = makeGatewayClient();
    if (!client || !(*client)->call("reportSpamByMemberID",
                                    {"someone@example.org", reportText("From: x@spam-shop.com\r\n", "member-1",
                                                                       "Buy at http://www.spam-shop.com/buy\r\n")})) {
      std::fprintf(stderr, "the reference service did not take the report\n");
      return 1;
    }
  }
  (void)settings::saveString(settings::AutoRead, "True");
  if (!alert) (void)settings::saveString(settings::AlertNewSpamFound, "False");
  (void)settings::saveString(settings::KnownTestSites, gateway.baseUrl() + "/support");

  // The first output line, within 30 s, is taken as the sign that the program is ready.
  testing::ChildProcess program({(testing::binDir() / "OstrellaMail").string(), "--headless"});
  if (!program.readLine(30s)) {
    std::fprintf(stderr, "OstrellaMail did not start:\n%s\n", settings.log("OstrellaMail").c_str());
    return 1;
  }
  SpamWatch watch(maildir / ".Spam" / "cur");
  int next = 0;
  // Three messages at 10/s, with figures discarded. This advances next to 3, so measured names
  // start after them.
  measure(maildir, watch, 10, 3, next);  // warm up: first connections, first parse
  std::printf("%-10s %8s %10s %10s %10s %6s\n", "rate/s", "messages", "median ms", "p95 ms", "max ms", "lost");
  for (const auto& [rate, count] : runs) {
    const Figures f = measure(maildir, watch, rate, count, next);
    std::printf("%-10g %8d %10.1f %10.1f %10.1f %6zu\n", rate, count, f.median, f.p95, f.max, f.lost);
    std::fflush(stdout);
  }
  program.kill(SIGTERM);
  // The run succeeds only if the program exits with status 0 within 30 s of SIGTERM.
  const auto status = program.wait(30s);
  return status == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ostrella

int main(int argc, char** argv) { return ostrella::run(argc, argv); }
