// isItemSpam against ostrella-gateway on loopback.
//
//   build/default/bin/gateway_bench
//
// The *AtAddress benchmarks call the service at $OSTRELLA_GATEWAY instead
// (skipped when it is not set), e.g. the deployment of
// scripts/gateway-cluster.sh (nginx, two instances, PostgreSQL):
//
//   OSTRELLA_GATEWAY_ARGS="--reports-per-member 0 --reports-per-address 0"
//     scripts/gateway-cluster.sh --port 18080 --
//     build/default/bin/gateway_bench --benchmark_filter=AtAddress
// (one command line)
//
// The service runs as its own process with an in-memory store that holds a
// few hundred spam votes; each client calls with the query list of a typical
// message (two header addresses, three body domains).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "common/gateway.h"
#include "common/soap_client.h"
#include "tests/support/gateway_server.h"

namespace {

using ostrella::SoapClient;

// The service, started on first use with a few hundred spam votes and
// stopped at exit.
class SeededGateway {
 public:
  SeededGateway() : server({"--reports-per-member", "0", "--reports-per-address", "0"}) {
    // The machine's proxy settings must not bend the figures.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    SoapClient c;
    if (!c.MSSoapInit(server.wsdlUrl()).ok()) std::abort();
    for (int i = 0; i < 300; ++i) {
      std::string report = ostrella::reportText("Received: from x ([81.2.69." + std::to_string(i % 250) + "])\r\n",
                                                "m" + std::to_string(i % 7),
                                                "http://www.shop" + std::to_string(i) + ".com/\r\n");
      if (!c.call("reportSpamByMemberID", {"me@example.org", report}).ok()) std::abort();
    }
  }
  ostrella::testing::GatewayServer server;
};

ostrella::testing::GatewayServer& gateway() {
  static SeededGateway seeded;
  return seeded.server;
}

const std::string& typicalList() {
  static const std::string list = ostrella::queryList({"81.2.69.10", "5.9.10.11", ""},
                                                      {"shop12.com", "example.net", "news.example.org", ""});
  return list;
}

std::unique_ptr<SoapClient> readyClient(benchmark::State& state) {
  auto c = std::make_unique<SoapClient>();
  if (!c->MSSoapInit(gateway().wsdlUrl()).ok() || !c->ConnectorProperty("ProxyServer", "<CURRENT_USER>").ok()) {
    state.SkipWithError("cannot set up the client");
  }
  return c;
}

// One client per thread, each on its own kept-alive connection, calls back
// to back. On one thread: the round trip; on four: the service's throughput
// is items_per_second summed over the threads.
void BM_IsItemSpam(benchmark::State& state) {
  auto c = readyClient(state);
  for (auto _ : state) {
    auto r = c->isItemSpam(typicalList());
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsItemSpam)->Name("BM_IsItemSpamRoundTrip")->UseRealTime();
BENCHMARK(BM_IsItemSpam)->Name("BM_IsItemSpamConcurrentClients")->Threads(4)->UseRealTime();

// A report as the Outlook Express engine sends it, each on a fresh client
// (description fetched and read, proxy resolved, one call).
void BM_ReportOnAFreshClient(benchmark::State& state) {
  const std::string report = ostrella::reportText(
      "Received: from mail.example ([81.2.69.77])\r\nSubject: offer\r\n", "bench", std::string(4000, 'x') +
      " http://www.shop77.com/\r\n");
  gateway();
  for (auto _ : state) {
    SoapClient c;
    if (!c.MSSoapInit(gateway().wsdlUrl()).ok() || !c.ConnectorProperty("ProxyServer", "<CURRENT_USER>").ok() ||
        !c.call("reportSpamByMemberID", {"me@example.org", report}).ok()) {
      state.SkipWithError("report failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportOnAFreshClient)->UseRealTime();

// $OSTRELLA_GATEWAY with a few hundred spam votes from distinct members,
// seeded on first use; "" when not set.
const std::string& addressUnderTest() {
  static const std::string address = [] {
    const char* set = std::getenv("OSTRELLA_GATEWAY");
    if (!set || !*set) return std::string();
    SoapClient c;
    if (!c.MSSoapInit(set).ok() || !c.ConnectorProperty("ProxyServer", "").ok()) std::abort();
    for (int i = 0; i < 300; ++i) {
      std::string report = ostrella::reportText("Received: from x ([81.2.69." + std::to_string(i % 250) + "])\r\n",
                                                "seed" + std::to_string(i),
                                                "http://www.shop" + std::to_string(i) + ".com/\r\n");
      if (!c.call("reportSpamByMemberID", {"me@example.org", report}).ok()) std::abort();
    }
    return std::string(set);
  }();
  return address;
}

std::unique_ptr<SoapClient> clientAtAddress(benchmark::State& state) {
  auto c = std::make_unique<SoapClient>();
  if (addressUnderTest().empty()) {
    state.SkipWithError("OSTRELLA_GATEWAY is not set");
  } else if (!c->MSSoapInit(addressUnderTest()).ok() || !c->ConnectorProperty("ProxyServer", "").ok()) {
    state.SkipWithError("cannot set up the client");
  }
  return c;
}

// isItemSpam from kept-alive clients, one per thread: items_per_second is
// the service's answers per second.
void BM_IsItemSpamAtAddress(benchmark::State& state) {
  auto c = clientAtAddress(state);
  for (auto _ : state) {
    auto r = c->isItemSpam(typicalList());
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsItemSpamAtAddress)->ThreadRange(1, 16)->UseRealTime();

// Reports (five sources each, a new member each) stored per second.
void BM_ReportAtAddress(benchmark::State& state) {
  auto c = clientAtAddress(state);
  std::int64_t n = 0;
  const std::string thread = std::to_string(state.thread_index());
  for (auto _ : state) {
    std::string report = ostrella::reportText("Received: from x ([81.2.69.9]) by y ([5.9.10.11])\r\n",
                                              "r" + thread + "-" + std::to_string(++n),
                                              "http://shop1.com/ http://shop2.com/ http://shop3.com/\r\n");
    auto r = c->call("reportSpamByMemberID", {"me@example.org", report});
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportAtAddress)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
