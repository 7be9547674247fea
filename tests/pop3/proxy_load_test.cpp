// Many sessions at once and many in a row: correct bytes under load, and
// no descriptor or thread left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {
namespace {

TEST(ProxyLoadTest, TwoHundredConcurrentSessionsOfTwentyMessagesGetCorrectBytes) {
  FakeEngine engine;
  Pop3Server dovecot;
  const auto messages = generateMessages(20, 3);
  for (const auto& m : messages) dovecot.deliver(m);
  // What each message must look like after the proxy: from a direct fetch.
  std::vector<std::string> want;
  {
    Pop3Client direct(dovecot.port());
    direct.readLine();
    ASSERT_TRUE(direct.login("alice", "secret"));
    for (int i = 1; i <= 20; ++i) {
      direct.command("RETR " + std::to_string(i));
      const auto wire = direct.readBody();
      const bool spam = oe::qualifiesForExamination(wire) && wire.find(kSpamMarker) != std::string::npos;
      want.push_back(spam ? oe::stuffMessage(tagSubject(oe::unstuffMessage(wire))) : wire);
    }
  }
  auto proxy = startProxy();
  const std::string user = "alice/127.0.0.1:" + std::to_string(dovecot.port());
  std::atomic<int> good{0};
  std::mutex mu;
  std::vector<std::string> trouble;  // what went wrong in each failed session
  auto failed = [&](std::string why) {
    std::lock_guard lock(mu);
    trouble.push_back(std::move(why));
  };
  std::vector<std::thread> sessions;
  for (int s = 0; s < 200; ++s) {
    sessions.emplace_back([&] {
      try {
        Pop3Client client(proxy->port());
        if (const auto greeting = client.readLine(); greeting != oe::kGreeting) return failed("greeting: " + greeting);
        if (!client.login(user, "secret")) return failed("login refused");
        for (int i = 1; i <= 20; ++i) {
          if (const auto status = client.command("RETR " + std::to_string(i)); !status.starts_with("+OK"))
            return failed("RETR " + std::to_string(i) + ": " + status);
          if (client.readBody() != want[static_cast<std::size_t>(i - 1)])
            return failed("RETR " + std::to_string(i) + ": other bytes");
        }
        if (client.command("QUIT").starts_with("+OK")) ++good;
        else failed("QUIT");
      } catch (const std::exception& e) {
        failed(e.what());
      }
    });
  }
  for (auto& t : sessions) t.join();
  EXPECT_EQ(good.load(), 200) << (trouble.empty() ? std::string() : trouble.front());
  EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
}

// Threads end just after their session is counted out: give them a moment.
template <class F>
int settledValue(int want, F read) {
  int got = read();
  for (int i = 0; i < 200 && got > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = read();
  }
  return got;
}

TEST(ProxyLoadTest, TenThousandSessionsLeaveNoDescriptorOrThreadBehind) {
  FakeEngine engine;
  Pop3Server dovecot;
  dovecot.deliver("Subject: hello\r\n\r\n" + std::string(kSpamMarker) + "\r\n");
  auto proxy = startProxy();
  const std::string good = "alice/127.0.0.1:" + std::to_string(dovecot.port());
  const std::string closed = "alice/127.0.0.1:" + std::to_string(freeLoopbackPort());
  // Every way a session can end, in turn; one in fifty reaches Dovecot and
  // has a message judged (Dovecot's own logins would dominate the run).
  auto session = [&](int n) {
    Pop3Client client(proxy->port());
    if (client.readLine() != oe::kGreeting) return false;
    if (n % 50 == 0)
      return client.login(good, "secret") && client.command("RETR 1").starts_with("+OK") &&
             !client.readBody().empty() && client.command("QUIT").starts_with("+OK");
    switch (n % 10) {
      case 0:
      case 1:
      case 2:
        return client.command("QUIT") == oe::kQuitReply;
      case 3:
      case 4:
        return client.command("USER nobody") == oe::kUserFormatReply && client.closedByPeer();
      case 5:
        return client.command("USER " + closed).starts_with("-ERR [SYS/TEMP] cannot reach") && client.closedByPeer();
      case 6:
        return client.command("NOOP") == oe::kUnknownCommandReply;  // then just leaves
      default:
        return true;  // leaves right after the greeting
    }
  };
  // Warm up: the first session of each kind creates what lives on (the
  // resolver's state, the engine's class table).
  for (int n = 0; n < 50; ++n) ASSERT_TRUE(session(n));
  ASSERT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
  const int fds = settledValue(0, openDescriptors), threads = settledValue(0, threadCount);

  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int n = c; n < 10000; n += 8)
        if (!session(n)) ++failures;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
  EXPECT_LE(settledValue(fds, openDescriptors), fds);
  EXPECT_LE(settledValue(threads, threadCount), threads);
}

}  // namespace
}  // namespace ostrella::testing
