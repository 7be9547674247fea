// Cleanse throughput, memory and stop latency on a large Maildir folder.
//
// The folder (OSTRELLA_BENCH_MESSAGES messages, default 100,000) is made
// once under $TMPDIR and kept for later runs; its making is timed and
// printed. One message in a hundred is from a blocked sender and is moved
// to Spam (and put back after the run); the others are judged by the
// reference service, started on loopback.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/gateway.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/suite.h"
#include "mail_store/objects.h"
#include "outlook_util/classes.h"
#include "outlook_util/cls_utility_outlook.h"
#include "outlook_util/gateway_object.h"
#include "platform/ascii.h"
#include "platform/launcher_fake.h"
#include "platform/thread_host.h"
#include "tests/support/gateway_server.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using automation::ObjectRef;
using automation::Variant;
using Clock = std::chrono::steady_clock;

std::int64_t messageCount() {
  const char* v = std::getenv("OSTRELLA_BENCH_MESSAGES");
  return v && *v ? std::atoll(v) : 100000;
}

double peakRssMb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The folder, made once: a Received line with a public address, a sender,
// and a body with two links (the service is asked about three sources).
fs::path benchStore(std::int64_t count) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("ostrella-bench-maildir-" + std::to_string(count));
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  const auto start = Clock::now();
  (void)mailstore::maildir::createMaildir(root);
  (void)mailstore::maildir::createMaildir(root / ".Spam");
  for (std::int64_t i = 0; i < count; ++i) {
    const bool blocked = i % 100 == 0;
    const std::string from = blocked ? "blocked@spam.example" : "sender" + std::to_string(i % 5000) + "@example.net";
    char name[64];
    std::snprintf(name, sizeof name, "%010lld.M%lldP1.bench", 1600000000LL + i, static_cast<long long>(i));
    std::ofstream(root / "cur" / (std::string(name) + ":2,"), std::ios::binary)
        << "Received: from mx" << i % 250 << ".example.net (mx.example.net [93.184." << (i % 250) << "." << (i % 200 + 1)
        << "])\r\n\tby mail.example.org with ESMTP id " << i << "\r\nFrom: <" << from
        << ">\r\nTo: me@example.org\r\nSubject: message " << i
        << "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello,\r\n\r\nplease see "
        << "http://www.site" << i % 1000 << ".com/page and http://news.example.org/item/" << i
        << "\r\n\r\nRegards\r\n";
  }
  std::ofstream(root / ".complete") << "ok\n";
  std::fprintf(stderr, "made %lld messages in %s in %.1f s\n", static_cast<long long>(count), root.c_str(),
               std::chrono::duration<double>(Clock::now() - start).count());
  return root;
}

// Puts moved spam back, so every run sees the same folder.
void restore(const fs::path& root) {
  for (const char* sub : {"cur", "new"})
    for (auto& e : fs::directory_iterator(root / ".Spam" / sub)) fs::rename(e.path(), root / sub / e.path().filename());
}

struct Environment {
  testing::TempDir dir;
  testing::ProxyFreeEnvironment noProxy;
  testing::IsolatedSettings settings{dir.path()};
  testing::GatewayServer gateway;
  std::shared_ptr<shell::RecordingLauncher> launcher = std::make_shared<shell::RecordingLauncher>();
  shell::ScopedLauncher scoped{launcher};
  std::shared_ptr<mailstore::StoreConfig> store = std::make_shared<mailstore::StoreConfig>();
  ObjectRef client;
  Environment() {
    outlook::registerOutlookUtilClasses();
    store->root = benchStore(messageCount());
    testing::store(settings::BlackList, "blocked@spam.example");
    auto c = std::make_unique<SoapClient>();
    (void)c->ConnectorProperty("ProxyServer", "");
    if (!c->MSSoapInit(gateway.wsdlUrl())) std::abort();
    client = outlook::makeGatewayClientObject(std::move(c));
  }
};

Environment& environment() {
  static Environment env;
  return env;
}

// A whole cleanse of the folder, on the calling thread.
void BM_CleanseFolder(benchmark::State& state) {
  auto& env = environment();
  auto ns = std::make_shared<mailstore::MailNamespace>(env.store);
  auto inbox = *ns->defaultFolder(mailstore::kFolderInbox);
  auto spam = mailstore::folderFromEntryId(env.store, inbox->parent()->subfolders().back()->entryId());
  std::int64_t processed = 0;
  double seconds = 0;
  const double rssBefore = peakRssMb();
  for (auto _ : state) {
    testing::storeDword(settings::MessagesProcessed, 0);
    auto e = std::make_shared<outlook::clsUtilityOutlook>();
    e->DefineCleanseNowValues(Variant(ObjectRef(inbox)), Variant(ObjectRef(spam)), Variant(ObjectRef(ns)), false, Variant(),
                              Variant(env.client));
    const auto start = Clock::now();
    e->cleanseData();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    processed += testing::storedDword(settings::MessagesProcessed);
    state.PauseTiming();
    restore(env.store->root);
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(processed) / static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = static_cast<double>(processed) / seconds;
  state.counters["peak_rss_MB"] = peakRssMb();
  state.counters["rss_before_MB"] = rssBefore;
}
BENCHMARK(BM_CleanseFolder)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A cleanse started in the background on a thread host and stopped through
// its synchronous interface once it is under way. Measured: the time from
// the request until the stop is in force (the synchronous KillProcessing
// returns: it is served when the message in hand is done), the messages
// finished meanwhile, the messages examined after that (none), and the time
// until the host raises OnCancel (the cleanse has also released its list).
void BM_StopLatency(benchmark::State& state) {
  auto& env = environment();
  auto ns = std::make_shared<mailstore::MailNamespace>(env.store);
  auto inbox = *ns->defaultFolder(mailstore::kFolderInbox);
  auto spam = mailstore::folderFromEntryId(env.store, inbox->parent()->subfolders().back()->entryId());
  double toFlagMs = 0, worstFlagMs = 0, toEndMs = 0;
  std::int64_t finishedWhileStopping = 0, examinedAfter = 0;
  for (auto _ : state) {
    testing::storeDword(settings::MessagesProcessed, 0);
    threadhost::ThreadHost host;
    if (!host.createObject(suite::kUtilityOutlookProgId)) std::abort();
    auto sync = host.syncObject();
    std::atomic<bool> ended{false};
    Clock::time_point endedAt;
    host.onCancel([&](const std::string&) {
      endedAt = Clock::now();
      ended = true;
    });
    host.onFinish([&](const std::string&) {
      endedAt = Clock::now();
      ended = true;
    });
    (void)sync->call("InitCancelObject", {host.cancelEvent()});
    (void)sync->call("DefineCleanseNowValues", {Variant(ObjectRef(inbox)), Variant(ObjectRef(spam)), Variant(ObjectRef(ns)),
                                                false, Variant(), Variant(env.client)});
    (void)host.asyncObject()->call("Begin_cleanseData");
    (void)testing::eventually([] { return testing::storedDword(settings::MessagesProcessed) >= 200; },
                              std::chrono::seconds(120));
    const std::uint32_t atRequest = testing::storedDword(settings::MessagesProcessed);
    const auto requested = Clock::now();
    host.setCancelRequested(true);
    (void)sync->call("KillProcessing");
    const auto inForce = Clock::now();
    const std::uint32_t atStop = testing::storedDword(settings::MessagesProcessed);
    (void)testing::eventually([&] { return ended.load(); }, std::chrono::seconds(120));
    const double flagMs = std::chrono::duration<double, std::milli>(inForce - requested).count();
    toFlagMs += flagMs;
    worstFlagMs = std::max(worstFlagMs, flagMs);
    toEndMs += std::chrono::duration<double, std::milli>(endedAt - requested).count();
    finishedWhileStopping = std::max<std::int64_t>(finishedWhileStopping, atStop - atRequest);
    examinedAfter = std::max<std::int64_t>(examinedAfter, testing::storedDword(settings::MessagesProcessed) - atStop);
    host.shutDown(true);
    state.PauseTiming();
    restore(env.store->root);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["stop_in_force_ms_mean"] = toFlagMs / n;
  state.counters["stop_in_force_ms_worst"] = worstFlagMs;
  state.counters["on_cancel_ms_mean"] = toEndMs / n;
  state.counters["msgs_finished_while_stopping_max"] = static_cast<double>(finishedWhileStopping);
  state.counters["msgs_examined_after_stop_max"] = static_cast<double>(examinedAfter);
}
BENCHMARK(BM_StopLatency)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrella

BENCHMARK_MAIN();
