// Read-ahead: the proxy fetches and judges the messages after the one the
// client retrieved, side by side; the client sees exactly what a proxy that
// judges each message when asked would send it.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "oe_bridge/judge_pool.h"
#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {
namespace {

class ProxyReadAheadTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pop3Client> session(oe::Pop3Proxy& proxy) {
    auto client = std::make_unique<Pop3Client>(proxy.port());
    EXPECT_EQ(client->readLine(), oe::kGreeting);
    EXPECT_TRUE(client->login("alice/127.0.0.1:" + std::to_string(server_.port()), "secret"));
    return client;
  }

  // Runs `script` (command lines; a line holding several commands is sent
  // in one piece) and returns every answer as the client got it.
  std::string transcript(oe::Pop3Proxy& proxy, const std::vector<std::string>& script) {
    auto client = session(proxy);
    std::string all;
    for (const auto& send : script) {
      EXPECT_TRUE(client->send(send));
      for (std::size_t pos = 0; (pos = send.find("\r\n", pos)) != std::string::npos; pos += 2) {
        const std::size_t start = send.rfind("\r\n", pos == 0 ? 0 : pos - 1);
        const std::string command = send.substr(start == std::string::npos || pos == 0 ? 0 : start + 2,
                                                pos - (start == std::string::npos || pos == 0 ? 0 : start + 2));
        const std::string status = client->readLine();
        all += status;
        if (status.starts_with("+OK") && oe::answerKindOf(command) != oe::AnswerKind::kSingleLine)
          all += client->readBody();
      }
    }
    // Closed without QUIT: nothing marked deleted is removed.
    client->close();
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
    return all;
  }

  // Reading ahead from the first message on, however fast the engine.
  static oe::ProxyOptions aheadAlways() {
    oe::ProxyOptions options;
    options.readAheadWhenSlower = std::chrono::microseconds(0);
    return options;
  }

  Pop3Server server_;
  std::unique_ptr<oe::Pop3Proxy> ahead_ = startProxy(aheadAlways());
  std::unique_ptr<oe::Pop3Proxy> serial_ = startProxy(withoutReadAhead());
};

TEST_F(ProxyReadAheadTest, EveryWayOfAskingGetsWhatJudgingOnRequestGives) {
  FakeEngine engine;
  for (const auto& m : generateMessages(12, 3)) server_.deliver(m);
  struct {
    std::string name;
    std::vector<std::string> script;
  } cases[] = {
      {"in order", {"RETR 1\r\n", "RETR 2\r\n", "RETR 3\r\n", "RETR 4\r\n", "RETR 5\r\n", "RETR 6\r\n", "RETR 7\r\n",
                    "RETR 8\r\n", "RETR 9\r\n", "RETR 10\r\n", "RETR 11\r\n", "RETR 12\r\n", "RETR 13\r\n"}},
      {"a message read ahead, then deleted", {"RETR 1\r\n", "RETR 2\r\n", "DELE 3\r\n", "RETR 3\r\n", "RETR 4\r\n"}},
      {"backwards and skipping", {"RETR 2\r\n", "RETR 1\r\n", "RETR 6\r\n", "TOP 7 0\r\n", "RETR 7\r\n", "RETR 3\r\n"}},
      {"pipelined among read-ahead", {"RETR 1\r\n", "RETR 2\r\nLIST\r\nRETR 3\r\nUIDL\r\nSTAT\r\n", "RETR 4\r\nRETR 5\r\n"}},
      {"reset and no-op", {"RETR 1\r\n", "RSET\r\n", "RETR 2\r\n", "NOOP\r\n", "RETR 3\r\n", "QUIT\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcript(*ahead_, c.script), transcript(*serial_, c.script));
  }
}

TEST_F(ProxyReadAheadTest, MessagesAreJudgedSideBySide) {
  FakeEngine engine;
  const int n = 30;
  for (int i = 1; i <= n; ++i)
    server_.deliver("Subject: m" + std::to_string(i) + "\r\n\r\n" + (i % 3 ? "hello" : std::string(kSpamMarker)) + "\r\n");
  // Every call but the first waits until four are in flight at once. Room
  // to read the whole maildrop ahead: with less, the proxy could hold its
  // limit of messages, all judged but the one the client waits for and a
  // few more, which then wait for company that never comes.
  engine.requireCompany(4, n);
  oe::ProxyOptions options = aheadAlways();
  options.readAhead = n;
  auto proxy = startProxy(options);
  auto client = session(*proxy);
  for (int i = 1; i <= n; ++i) {
    ASSERT_TRUE(client->command("RETR " + std::to_string(i)).starts_with("+OK"));
    client->readBody();
  }
  EXPECT_EQ(engine.waitedOut(), 0);
  EXPECT_GE(engine.peakInFlight(), 4);
  EXPECT_EQ(engine.calls(), n);  // each message judged once
  EXPECT_TRUE(client->command("QUIT").starts_with("+OK"));
  // The session's judging threads are the proxy's: joined when it stops.
  EXPECT_TRUE(proxy->stop(std::chrono::seconds(30)));
  EXPECT_EQ(oe::JudgePool::liveWorkers(), 0u);
}

// With every judge the process may have busy, a new pool takes no message
// (it would hold it with nobody to judge it): the session judges it itself.
TEST(JudgePoolTest, APoolThatCanHaveNoJudgeTakesNoMessage) {
  FakeEngine engine(FakeEngine::Mode::kHang);
  std::vector<std::jthread> threads;  // started and joined on this thread
  auto start = [&](std::function<void()> body) {
    threads.emplace_back(std::move(body));
    return true;
  };
  const oe::JudgePool::Options options{.workers = 1, .engineTimeout = std::chrono::seconds(60),
                                       .progId = std::string(oe::kEngineProgId)};
  const std::string message = "Subject: x\r\n\r\nbody\r\n.\r\n";
  std::vector<std::shared_ptr<oe::JudgePool>> busy;
  for (std::size_t i = 0; i < oe::kJudgeWorkersCap; ++i) {
    busy.push_back(oe::JudgePool::create(options, start));
    std::string wire = message;
    ASSERT_TRUE(busy.back()->submit(i, wire));
  }
  EXPECT_EQ(oe::JudgePool::liveWorkers(), oe::kJudgeWorkersCap);
  auto late = oe::JudgePool::create(options, start);
  std::string wire = message;
  EXPECT_FALSE(late->submit(1, wire));
  EXPECT_EQ(wire, message);  // still the caller's
  engine.recover();
  for (auto& pool : busy) pool->close();
  late->close();
  threads.clear();
  EXPECT_EQ(oe::JudgePool::liveWorkers(), 0u);
}

// With a fast engine the proxy reads ahead only for a client that walks
// the maildrop (three messages in a row, each the one after the last), and
// then judges messages it has not been asked for yet.
TEST_F(ProxyReadAheadTest, AFastEngineReadsAheadOnlyForAClientWalkingTheMaildrop) {
  FakeEngine engine;
  for (const auto& m : generateMessages(12, 3)) server_.deliver(m);
  auto proxy = startProxy(oe::ProxyOptions{});
  struct {
    std::string name;
    std::vector<int> asked;
    bool readsAhead;
  } cases[] = {
      {"in order", {1, 2, 3}, true},
      {"skipping", {1, 3, 5, 7}, false},
      {"backwards", {6, 5, 4, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = engine.calls();
    auto client = session(*proxy);
    for (const int n : c.asked) {
      ASSERT_TRUE(client->command("RETR " + std::to_string(n)).starts_with("+OK"));
      client->readBody();
    }
    const int asked = static_cast<int>(c.asked.size());
    if (c.readsAhead) {
      EXPECT_TRUE(eventually([&] { return engine.calls() - before > asked; }));
    }
    EXPECT_TRUE(client->command("QUIT").starts_with("+OK"));
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
    if (!c.readsAhead) {
      EXPECT_EQ(engine.calls() - before, asked);
    }
  }
}

// A one-session POP3 server with `count` small messages and the given
// answer to CAPA. Before each answer it waits a moment and notes how many
// further commands had already arrived: a client that waits for each
// answer has sent none.
class PipelineWatchingServer {
 public:
  PipelineWatchingServer(std::string capa, int count) : capa_(std::move(capa)), count_(count) {}
  std::uint16_t port() const { return server_.port(); }
  static std::string message(int n) { return "Subject: m" + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) + "\r\n"; }
  // The most commands that waited behind the one being answered.
  int mostWaiting() const { return mostWaiting_; }

 private:
  void serve(int fd) {
    using S = OneConnectionServer;
    S::sendAll(fd, "+OK ready\r\n");
    for (std::string line = S::readLine(fd); !line.empty(); line = S::readLine(fd)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char waiting[4096];
      const auto n = ::recv(fd, waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) mostWaiting_ = std::max(mostWaiting_.load(), static_cast<int>(std::count(waiting, waiting + n, '\n')));
      const std::string command = line.substr(0, 4);
      if (command == "CAPA") {
        S::sendAll(fd, capa_);
      } else if (command == "LIST") {
        std::string list = "+OK\r\n";
        for (int i = 1; i <= count_; ++i) list += std::to_string(i) + " " + std::to_string(message(i).size()) + "\r\n";
        S::sendAll(fd, list + ".\r\n");
      } else if (command == "RETR") {
        const int i = std::atoi(line.c_str() + 5);
        S::sendAll(fd, i >= 1 && i <= count_ ? "+OK\r\n" + oe::stuffMessage(message(i)) : "-ERR no such message\r\n");
      } else if (command == "QUIT") {
        S::sendAll(fd, "+OK bye\r\n");
        return;
      } else {
        S::sendAll(fd, "+OK\r\n");
      }
    }
  }

  const std::string capa_;
  const int count_;
  std::atomic<int> mostWaiting_{0};
  OneConnectionServer server_{[this](int fd) { serve(fd); }};  // last: it serves from the fields above
};

// Reading ahead asks a server that offers PIPELINING for several messages
// at once, and one that does not (or has no CAPA) for one at a time, with
// nothing else pending; the client gets the same either way.
TEST(ProxyPipelinedReadAheadTest, SeveralCommandsAtOnceOnlyForAServerThatOffersPipelining) {
  FakeEngine engine;
  struct {
    std::string name;
    std::string capa;
    bool pipelines;
  } cases[] = {
      {"PIPELINING", "+OK\r\nUSER\r\nPIPELINING\r\nTOP\r\n.\r\n", true},
      {"no PIPELINING", "+OK\r\nUSER\r\nTOP\r\n.\r\n", false},
      {"no CAPA", "-ERR unknown command\r\n", false},
  };
  oe::ProxyOptions options;
  options.readAheadWhenSlower = std::chrono::microseconds(0);
  auto proxy = startProxy(options);
  constexpr int kCount = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineWatchingServer server(c.capa, kCount);
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    ASSERT_TRUE(client.login("alice/127.0.0.1:" + std::to_string(server.port()), "secret"));
    for (int i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(client.command("RETR " + std::to_string(i)).starts_with("+OK"));
      EXPECT_EQ(client.readBody(), oe::stuffMessage(PipelineWatchingServer::message(i)));
    }
    EXPECT_EQ(client.command("QUIT"), "+OK bye\r\n");
    if (c.pipelines) {
      EXPECT_GE(server.mostWaiting(), 1);
    } else {
      EXPECT_EQ(server.mostWaiting(), 0);
    }
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace ostrella::testing
