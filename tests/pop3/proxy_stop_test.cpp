// Stopping the proxy: every session ends (waiting for the client, the
// server's greeting, or a client that does not read), its threads are
// joined within the bound, and an engine call that hangs does not hold the
// stop past it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "oe_bridge/call_watchdog.h"
#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "platform/unique_fd.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/silent_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProxyStopTest, EndsIdleAndBusySessionsWithinItsBoundAndLeavesNoThread) {
  FakeEngine engine;
  Pop3Server dovecot;
  const std::string big = "Subject: big\r\n\r\n" + std::string(16u << 20, 'b') + "\r\n";
  dovecot.deliver(big);
  SilentServer silent;
  oe::CallWatchdog::instance();  // the process's own thread, there to stay
  const int before = threadCount();

  // Every time-out of the proxy's own is far longer than the bound.
  auto proxy = startProxy();
  const std::string user = "alice/127.0.0.1:" + std::to_string(dovecot.port());
  Pop3Client atGreeting(proxy->port());
  EXPECT_EQ(atGreeting.readLine(), oe::kGreeting);
  Pop3Client connecting(proxy->port());
  EXPECT_EQ(connecting.readLine(), oe::kGreeting);
  ASSERT_TRUE(connecting.send("USER alice/127.0.0.1:" + std::to_string(silent.port()) + "\r\n"));
  ASSERT_TRUE(silent.accept());  // the session now waits for a greeting
  Pop3Client idle(proxy->port());
  EXPECT_EQ(idle.readLine(), oe::kGreeting);
  ASSERT_TRUE(idle.login(user, "secret"));
  Pop3Client busy(proxy->port());
  EXPECT_EQ(busy.readLine(), oe::kGreeting);
  ASSERT_TRUE(busy.login(user, "secret"));
  ASSERT_TRUE(busy.send("RETR 1\r\n"));  // and never read: the session waits to write
  ASSERT_TRUE(eventually([&] { return engine.calls() == 1; }));
  EXPECT_EQ(proxy->sessions(), 4u);

  EXPECT_TRUE(proxy->stop(20s));
  EXPECT_FALSE(proxy->listening());
  EXPECT_EQ(proxy->sessions(), 0u);
  EXPECT_EQ(oe::Pop3Proxy::activeSessions(), 0u);
  for (Pop3Client* quiet : {&atGreeting, &connecting, &idle}) EXPECT_TRUE(quiet->closedByPeer());
  EXPECT_LT(busy.readToClose().size(), big.size());
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_THROW(Pop3Client late(proxy->port()), std::runtime_error);
  // A thread leaves the task list a moment after it is joined.
  EXPECT_TRUE(eventually([&] { return threadCount() <= before; })) << threadCount() << " threads, " << before
                                                                    << " before";
}

TEST(ProxyStopTest, AHungEngineCallDoesNotHoldTheStopPastItsBound) {
  struct {
    const char* name;
    std::chrono::milliseconds engineTimeout;
  } cases[] = {
      {"the session's own thread waits in the call", 1h},
      {"a new thread has taken the session over", 200ms},
  };
  Pop3Server dovecot;
  const std::string spam = "Subject: offer\r\n\r\n" + std::string(kSpamMarker) + "\r\n";
  dovecot.deliver(spam);
  oe::CallWatchdog::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine(FakeEngine::Mode::kHang);
    const int before = threadCount();
    oe::ProxyOptions options;
    options.engineTimeout = c.engineTimeout;
    auto proxy = startProxy(options);
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    ASSERT_TRUE(client.login("alice/127.0.0.1:" + std::to_string(dovecot.port()), "secret"));
    ASSERT_TRUE(client.send("RETR 1\r\n"));
    ASSERT_TRUE(eventually([&] { return engine.calls() == 1; }));
    if (c.engineTimeout < 1h) {
      // Passed on unchanged by the thread that took over.
      EXPECT_TRUE(client.readLine().starts_with("+OK"));
      EXPECT_EQ(client.readBody(), oe::stuffMessage(spam));
    }

    // The call still hangs: the stop gives up at its bound (a stop that
    // waited for the call would never return here).
    const auto asked = Clock::now();
    EXPECT_FALSE(proxy->stop(200ms));
    EXPECT_LT(Clock::now() - asked, 20s);

    // Once the call returns, its thread ends the session and ends too.
    engine.recover();
    EXPECT_TRUE(eventually([&] { return oe::Pop3Proxy::activeSessions() == 0 && threadCount() <= before; }))
        << threadCount() << " threads, " << before << " before";
    client.readToClose();
    EXPECT_TRUE(client.closedByPeer());
    proxy.reset();  // joins what has ended
  }
}

}  // namespace
}  // namespace ostrella::testing
