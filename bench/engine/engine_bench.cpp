// checkForSpam on 10 KB messages: in process and through the engine server,
// with the reference reporting service answering on loopback; the engine's
// own work without a service round trip; and what one call through the bus
// costs over the same call in process, against the bare D-Bus round trips
// under it.
//
// Run: build/default/bin/engine_bench (it starts ostrella-gateway and a
// private session bus itself; nothing of the user's is touched).
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>
#include <string>

#include "common/gateway.h"
#include "common/message_parser.h"
#include "common/log.h"
#include "common/settings.h"
#include "oe_engine/classes.h"
#include "oe_engine/cls_utility_oe.h"
#include "oe_engine/message_fields.h"
#include "platform/dbus_remoting.h"
#include "tests/support/gateway_server.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_env.h"

namespace {

using namespace ostrella;

// About 10 KB: a header naming public relays, a body of text with links
// (or, with `sources` false, with none: nothing to ask the service).
std::string tenKilobyteMessage(bool sources) {
  std::string m =
      "Received: from mx1.sender.example ([93.184.216.34]) by mail.example with ESMTP\r\n"
      "Received: from relay.example ([8.8.4.4]) by mx1.sender.example\r\n"
      "From: \"Sales\" <offers@sender.example>\r\n"
      "To: Bob <bob@two.example>\r\n"
      "Subject: This week's offers\r\n"
      "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <1234@sender.example>\r\n"
      "\r\n";
  if (!sources) m.replace(m.find("93.184.216.34"), 13, "10.0.0.1").replace(m.find("8.8.4.4"), 7, "10.0.0.2");
  int line = 0;
  while (m.size() < 10 * 1024) {
    m += "Line " + std::to_string(line) + " of the newsletter, with words that say nothing at all much.";
    if (sources && line % 20 == 0) m += " Visit http://www.shop" + std::to_string(line % 60) + ".example.com/item";
    m += "\r\n";
    ++line;
  }
  return m;
}

struct World {
  testing::TempDir dir;
  testing::IsolatedSettings settings{dir.path()};
  testing::GatewayServer gateway;
  testing::ScopedEnv gatewayEnv{"OSTRELLA_GATEWAY", gateway.wsdlUrl()};
  testing::ScopedEnv programs{"OSTRELLA_PROGRAM_DIR", dir.path().string()};
  // The bus activates the .service file built beside the programs; the
  // server inherits the settings and the gateway above.
  testing::PrivateBus bus{dir / "bus", testing::binDir()};
};

const std::string& message() {
  static const std::string m = tenKilobyteMessage(true);
  return m;
}

void BM_CheckForSpam_InProcess(benchmark::State& state) {
  oe::clsUtilityOE engine;
  for (auto _ : state) benchmark::DoNotOptimize(engine.checkForSpam(message()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckForSpam_InProcess)->UseRealTime();

void BM_CheckForSpam_EngineServer(benchmark::State& state) {
  auto engine = automation::dbus::createRemoteObject(oe::engineServiceAddress(), oe::kUtilityOEProgId);
  if (!engine) {
    state.SkipWithError(engine.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*engine)->call("checkForSpam", {message()}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckForSpam_EngineServer)->UseRealTime();

// The whole check of a message that names nothing to ask about: every step
// (fields, lists, parser, counters) but the service round trip.
void BM_EngineOwnWork_NoSources(benchmark::State& state) {
  oe::clsUtilityOE engine;
  const std::string m = tenKilobyteMessage(false);
  for (auto _ : state) benchmark::DoNotOptimize(engine.checkForSpam(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineOwnWork_NoSources)->UseRealTime();

// The parser's part for a message with sources: header, body, query list.
void BM_QueryList(benchmark::State& state) {
  for (auto _ : state) {
    const std::string headers = oe::GetHeaders(message());
    benchmark::DoNotOptimize(queryList(MessageParser::HeaderAddresses(headers),
                                       MessageParser::BodyDomains(oe::GetBody(message()))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryList);

// The settings store's part of a check: one read (each list, each switch,
// each trace line's "Debug" look-up) and one counter increment.
void BM_SettingRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(settings::getString(settings::Debug));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingRead);

void BM_CounterIncrement(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(settings::incrementCounter(settings::MessagesProcessed));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncrement);

// One cheap call (GetDate) with a short, a 10 KB or a 20 MB argument, in
// process and through the bus: the difference is the bus's cost per call
// (for 20 MB, handing a large message over).
void callBench(benchmark::State& state, automation::ObjectRef engine) {
  std::string arg = "Date: Sun, 13 Dec 2026\r\n\r\n";
  if (state.range(0) == 1) arg = message();
  if (state.range(0) == 2) arg.resize(20 << 20, 'x');
  const automation::Variant shared(std::move(arg));
  for (auto _ : state) benchmark::DoNotOptimize(engine->call("GetDate", {shared}));
  state.SetItemsProcessed(state.iterations());
}

void BM_Call_InProcess(benchmark::State& state) { callBench(state, std::make_shared<oe::clsUtilityOE>()); }
BENCHMARK(BM_Call_InProcess)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_Call_EngineServer(benchmark::State& state) {
  auto engine = automation::dbus::createRemoteObject(oe::engineServiceAddress(), oe::kUtilityOEProgId);
  if (!engine) {
    state.SkipWithError(engine.error().message.c_str());
    return;
  }
  callBench(state, *engine);
}
BENCHMARK(BM_Call_EngineServer)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// Making an engine object and its first cheap call, in process and in the
// engine server (the server's thread for it, the bus's call): what a
// session pays before its first message is judged.
void createBench(benchmark::State& state, const std::function<Result<automation::ObjectRef>()>& create) {
  for (auto _ : state) {
    auto engine = create();
    if (!engine) return state.SkipWithError(engine.error().message.c_str());
    benchmark::DoNotOptimize((*engine)->call("GetDate", {"Date: Sun, 13 Dec 2026\r\n\r\n"}));
  }
}

void BM_CreateObject_InProcess(benchmark::State& state) {
  oe::registerInProcessClasses();
  createBench(state, [] { return automation::createObject(oe::kUtilityOEProgId); });
}
BENCHMARK(BM_CreateObject_InProcess)->UseRealTime();

void BM_CreateObject_EngineServer(benchmark::State& state) {
  createBench(state, [] { return automation::dbus::createRemoteObject(oe::engineServiceAddress(), oe::kUtilityOEProgId); });
}
BENCHMARK(BM_CreateObject_EngineServer)->UseRealTime();

// What a bus round trip costs, for comparison with a call above, which no
// longer crosses the bus (it goes straight to the object's thread over the
// object's own socket): a round trip to the bus daemon itself (two process
// switches), and one through the daemon to the engine server (four).
void pingBench(benchmark::State& state, const std::string& destination, const char* path, const char* interface,
               const char* member) {
  auto conn = sdbus::createSessionBusConnection();
  auto proxy = sdbus::createProxy(*conn, destination, path);
  for (auto _ : state) {
    auto call = proxy->createMethodCall(interface, member);
    benchmark::DoNotOptimize(proxy->callMethod(call));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTrip_BusDaemon(benchmark::State& state) {
  pingBench(state, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping");
}
BENCHMARK(BM_RoundTrip_BusDaemon)->UseRealTime();

void BM_RoundTrip_EngineServer(benchmark::State& state) {
  const auto& address = oe::engineServiceAddress();
  pingBench(state, address.busName, address.objectPath.c_str(), "org.freedesktop.DBus.Peer", "Ping");
}
BENCHMARK(BM_RoundTrip_EngineServer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The World below opens the settings and sets the program folder.
  ostrella::setProgram("engine_bench");
  World world;  // the peers every benchmark uses, for the whole run
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
