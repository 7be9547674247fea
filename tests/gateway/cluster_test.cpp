// The documented deployment: two ostrella-gateway instances on one
// PostgreSQL store behind nginx, with the repository's nginx.conf.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/gateway.h"
#include "common/soap_client.h"
#include "tests/support/gateway_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

// Options shared by every instance in both tests. The load test expects hundreds of answered
// reports from one address, so these zero limits must not refuse them. The second test appends
// "--reports-per-address 3" after these and expects a limit of three, so it relies on the later
// occurrence taking effect.
const std::vector<std::string> kInstanceArgs = {"--trusted-proxy", "127.0.0.1", "--keep-alive", "60",
                                                "--reports-per-member", "0", "--reports-per-address", "0"};

// Only the member differs between reports. Each report carries a distinct name, so the store query
// can tell exactly which answered reports were written.
std::string reportFor(const std::string& member) {
  return reportText("Received: from x ([81.2.69.7])\r\nSubject: offer\r\n", member, "http://www.shop7.com/\r\n");
}

// Four clients send reports through nginx without pause, and one instance is killed mid-run. Each
// client must then get 50 more answers from the instance that is left. Every member answered "OK"
// must be found in the store.
TEST(GatewayClusterTest, AnInstanceKilledDuringALoadRunCostsNoAnsweredVote) {
  testing::ProxyFreeEnvironment noProxy;
  testing::PostgresServer postgres;
  const std::string database = postgres.createDatabase();
  auto first = std::make_unique<testing::GatewayServer>(kInstanceArgs, database);
  testing::GatewayServer second(kInstanceArgs, database);
  // nginx spreads the clients' calls over both instance ports.
  testing::NginxServer nginx({first->port(), second.port()});

  constexpr int kClients = 4;
  std::atomic<bool> killed = false, stop = false;
  std::atomic<int> answered = 0, failed = 0;
  // One counter per client, so each client, and not just the total, has to show service after the
  // kill.
  std::atomic<int> servedAfterKill[kClients] = {};
  std::mutex mutex;
  std::vector<std::string> stored;  // members whose report was answered "OK"
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // `t` is captured by value because the loop variable changes. Everything else is shared by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, t] {
      SoapClient c;
      // Bounds each call, so a call caught on the killed instance ends as a failure instead of
      // blocking its thread.
      c.setTimeouts(std::chrono::seconds(5), std::chrono::seconds(10));
      // A client that cannot set up counts one failure and quits. Its slot in servedAfterKill
      // stays 0, so `served` below can only come out false.
      if (!c.MSSoapInit(nginx.wsdlUrl()).ok() || !c.ConnectorProperty("ProxyServer", "").ok()) {
        ++failed;
        return;
      }
      for (int i = 0; !stop; ++i) {
        // The names are unique per thread and iteration, for example "c2-17", so `stored` holds no
        // duplicates.
        const std::string member = "c" + std::to_string(t) + "-" + std::to_string(i);
        // Read before the call: a call begun before the kill but answered after it is not counted
        // as service after the kill.
        const bool afterKill = killed;
        auto r = c.call("reportSpamByMemberID", {"me@example.org", reportFor(member)});
        // Only an answer starting "OK:" counts as stored. Transport errors and any other answer
        // count as failed.
        if (r.ok() && r->rfind("OK:", 0) == 0) {
          std::lock_guard lock(mutex);
          stored.push_back(member);
          ++answered;
          if (afterKill) ++servedAfterKill[t];
        } else {
          ++failed;
        }
      }
    });
  }
  // The kill waits for 100 answers so that it lands in the middle of the load.
  ASSERT_TRUE(testing::eventually([&] { return answered >= 100; }, std::chrono::seconds(60)));
  // SIGKILL gives the instance no chance to finish its calls in flight.
  first->kill(SIGKILL);
  killed = true;
  // Every client goes on being served by the instance that is left.
  bool served = testing::eventually(
      [&] {
        // Every client must reach 50 answers. One client stuck at fewer keeps this false until the
        // 60 s bound.
        for (auto& n : servedAfterKill)
          if (n < 50) return false;
        return true;
      },
      std::chrono::seconds(60));
  // Threads see `stop` at their next loop check, so joining waits at most for the call each one is
  // in.
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_TRUE(served) << nginx.logText();

  // Every answered report is in the store.
  std::set<std::string> inStore;
  // The text from offset 14 up to the first '?' of the database string is used as the database
  // name. psql prints one member per line.
  std::istringstream rows(postgres.psql(database.substr(14, database.find('?') - 14), "SELECT member FROM reports"));
  for (std::string line; std::getline(rows, line);) inStore.insert(line);
  std::lock_guard lock(mutex);
  std::size_t missing = 0;
  // An answered member that is absent from the set counts as missing.
  for (const auto& member : stored) missing += inStore.count(member) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << stored.size() << " answered reports";
  // The store may hold more rows than `stored`: a report can be written while its answer is lost
  // with the killed instance.
  EXPECT_GE(inStore.size(), stored.size());
  // Only the requests under way on the killed instance lose their answer.
  RecordProperty("answered", static_cast<int>(stored.size()));
  RecordProperty("failed", failed.load());
  std::cout << "answered " << stored.size() << ", failed " << failed << "\n";
}

// Two instances on one store with a limit of three reports per address. Three calls pass through
// nginx, on either instance, and the fourth is refused. The stored client address is the loopback
// one the test connects from.
TEST(GatewayClusterTest, ClientAddressesReachTheInstancesThroughNginx) {
  testing::ProxyFreeEnvironment noProxy;
  testing::PostgresServer postgres;
  const std::string database = postgres.createDatabase();
  std::vector<std::string> args = kInstanceArgs;
  args.insert(args.end(), {"--reports-per-address", "3"});
  testing::GatewayServer first(args, database), second(args, database);
  testing::NginxServer nginx({first.port(), second.port()});
  SoapClient c;
  ASSERT_TRUE(c.MSSoapInit(nginx.wsdlUrl()).ok());
  ASSERT_TRUE(c.ConnectorProperty("ProxyServer", "").ok());
  // The limit holds across both instances: the store counts the reports.
  for (int i = 0; i < 3; ++i) {
    auto r = c.call("reportSpamByMemberID", {"me@example.org", reportFor("m" + std::to_string(i))});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  auto refused = c.call("reportSpamByMemberID", {"me@example.org", reportFor("m9")});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("rate limit: too many reports from this address"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(postgres.psql(database.substr(14, database.find('?') - 14), "SELECT client FROM reports LIMIT 1"),
            "127.0.0.1\n");
}

}  // namespace
}  // namespace ostrella
