// Settings store throughput on a warm hive: getString, saveString and the
// counter increment, on 1 and 4 threads. The hive is a fresh file in a
// temporary folder ($TMPDIR), filled and read once before timing starts.
// After the run the counter is checked against the increments made, so a
// lost update shows up here too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/log.h"
#include "common/settings.h"

namespace ostrella {
namespace {

std::atomic<std::uint64_t> gIncrements{0};

// A realistic list value: 50 addresses joined by "^".
std::string sampleList() {
  std::string s;
  for (int i = 0; i < 50; ++i) s += (i ? "^" : "") + ("friend" + std::to_string(i) + "@example.com");
  return s;
}

void BM_getString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(settings::getString(settings::WhiteList));
  state.SetItemsProcessed(state.iterations());
}

void BM_saveString(benchmark::State& state) {
  // Each thread writes its own value, as separate programs saving different
  // settings do; the writes still serialise on the hive file.
  const std::string name = "BenchValue" + std::to_string(state.thread_index());
  const std::string text = "some setting text " + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(settings::saveString(RootKey::kCurrentUser, kSettingsKey, name, text));
  state.SetItemsProcessed(state.iterations());
}

void BM_incrementCounter(benchmark::State& state) {
  // Every thread increments the same counter: the contended case.
  for (auto _ : state) benchmark::DoNotOptimize(settings::incrementCounter(settings::MessagesProcessed));
  gIncrements += state.iterations();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_getString)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_saveString)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_incrementCounter)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace ostrella

int main(int argc, char** argv) {
  using namespace ostrella;
  std::string tmpl = (std::filesystem::temp_directory_path() / "hive_bench.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  ::setenv("OSTRELLA_HIVE", (dir / "registry.db").c_str(), 1);
  ::setenv("OSTRELLA_LOG_DIR", dir.c_str(), 1);
  startUp("hive_bench");

  // Warm up: create the file, the keys and the values, and read them once.
  const bool ready = settings::saveString(settings::WhiteList, sampleList()).ok() &&
                     settings::savedword(settings::MessagesProcessed, 0).ok() &&
                     settings::getString(settings::WhiteList).valueOr("") == sampleList();

  int status = 0;
  if (!ready) {
    std::fprintf(stderr, "hive_bench: cannot use the hive in %s\n", dir.c_str());
    status = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::uint32_t counted = settings::getDword(settings::MessagesProcessed).valueOr(0);
    const auto wanted = static_cast<std::uint32_t>(gIncrements.load());
    std::printf("counter check: %u increments made, counter holds %u: %s\n", wanted, counted,
                counted == wanted ? "none lost" : "UPDATES LOST");
    if (counted != wanted) status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
