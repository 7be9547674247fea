// The proxy under pressure: idle connections at the descriptor limit, a
// client that never logs in, a hung or killed engine, a server that cannot
// be reached.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/log.h"
#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The log lines written while alive.
class LogLines {
 public:
  LogLines() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { setLogSink(nullptr); }
  // The lines that hold `text`.
  std::vector<std::string> with(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  // Waits (bounded) for a line that holds `text`.
  bool await(std::string_view text) {
    for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
      if (!with(text).empty()) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// This process's soft descriptor limit lowered while alive.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A crowd of idle connections to the proxy from a child process (so that
// only the proxy's ends count against this process's descriptors), then
// one more connection whose first line is kept. The connections stay open
// until the crowd goes.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, int size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(fds[0]);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      for (int i = 0; i <= size; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        if (i < size) continue;
        pollfd p{s, POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, 10000) > 0) {
          const auto n = ::recv(s, buf, sizeof buf, 0);
          if (n > 0) [[maybe_unused]] auto w = ::write(fds[1], buf, static_cast<std::size_t>(n));
        }
      }
      ::close(fds[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buf[256];
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      lastReply_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  ~IdleCrowd() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // What the last connection received first ("" for nothing in 10 s).
  const std::string& lastReply() const { return lastReply_; }

 private:
  pid_t pid_ = -1;
  std::string lastReply_;
};

TEST(ProxyPressureTest, IdleConnectionsAtTheDescriptorLimitDoNotSilenceANewOne) {
  struct {
    const char* name;
    std::size_t maxSessions;  // 0: derived from the descriptor limit
  } cases[] = {
      {"the session cap", 0},
      {"out of descriptors", 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    std::string reply;
    {
      LowDescriptorLimit low(64);
      oe::ProxyOptions options;
      options.maxSessions = c.maxSessions;
      auto proxy = startProxy(options);
      IdleCrowd crowd(proxy->port(), 128);
      reply = crowd.lastReply();
    }
    EXPECT_EQ(reply, oe::kBusyReply);
    EXPECT_FALSE(log.with("OEBridge.pop3Proxy.accept").empty());
    EXPECT_LE(log.with("OEBridge.pop3Proxy.accept").size(), 2u) << "a flood writes few lines";
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(30s));
  }
}

TEST(ProxyPressureTest, AClientThatDoesNotLogInIsClosedAtTheLoginDeadline) {
  oe::ProxyOptions options;
  options.loginTimeout = 1s;  // the idle time-out stays at its 10 minutes
  auto proxy = startProxy(options);
  {
    Pop3Client silent(proxy->port());
    EXPECT_EQ(silent.readLine(), oe::kGreeting);
    EXPECT_TRUE(silent.closedByPeer());
  }
  {
    // Talking does not extend the deadline.
    Pop3Client chatty(proxy->port());
    EXPECT_EQ(chatty.readLine(), oe::kGreeting);
    int answered = 0;
    while (answered < 50 && chatty.command("NOOP") == oe::kUnknownCommandReply) {
      ++answered;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(answered, 50);
  }
  EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(30s));
}

class ProxyEngineTroubleTest : public ::testing::Test {
 protected:
  // One session: login, RETR of each message, QUIT; the bodies and how long
  // the RETRs took.
  struct Fetched {
    std::vector<std::string> bodies;
    Clock::duration took{};
  };
  Fetched fetch(oe::Pop3Proxy& proxy, std::vector<int> messages) {
    Pop3Client client(proxy.port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    EXPECT_TRUE(client.login("alice/127.0.0.1:" + std::to_string(dovecot_.port()), "secret"));
    Fetched out;
    const auto start = Clock::now();
    for (int m : messages) {
      EXPECT_TRUE(client.command("RETR " + std::to_string(m)).starts_with("+OK"));
      out.bodies.push_back(client.readBody());
    }
    out.took = Clock::now() - start;
    EXPECT_TRUE(client.command("QUIT").starts_with("+OK"));
    return out;
  }

  const std::string spam_ = "Subject: offer\r\n\r\n" + std::string(kSpamMarker) + "\r\n";
  Pop3Server dovecot_;
  LogLines log_;
};

TEST_F(ProxyEngineTroubleTest, AfterOneEngineTimeOutNewSessionsDoNotWaitForTheEngine) {
  FakeEngine engine(FakeEngine::Mode::kHang);
  dovecot_.deliver(spam_);
  oe::ProxyOptions options;
  options.engineTimeout = 2s;
  auto proxy = startProxy(options);
  const std::string unchanged = oe::stuffMessage(spam_);

  EXPECT_EQ(fetch(*proxy, {1}).bodies[0], unchanged);  // waits out the 2 s once
  const auto second = fetch(*proxy, {1});
  EXPECT_EQ(second.bodies[0], unchanged);
  EXPECT_LT(second.took, 1s) << "the second session waited for the hung engine";
  EXPECT_EQ(engine.calls(), 1);
  EXPECT_EQ(log_.with("did not answer within 2000 ms").size(), 1u);

  // The stuck call returns: the engine answers again, messages are judged.
  engine.recover();
  ASSERT_TRUE(log_.await("the engine answers again"));
  EXPECT_EQ(fetch(*proxy, {1}).bodies[0], oe::stuffMessage(tagSubject(spam_)));
  EXPECT_EQ(log_.with("the engine answers again").size(), 1u);
}

TEST_F(ProxyEngineTroubleTest, AKilledEngineIsReplacedAtTheNextMessage) {
  FakeEngine engine;
  for (int i = 0; i < 3; ++i) dovecot_.deliver(spam_);
  // The engine dies between two messages: each is judged when asked for
  // (read ahead, they would have been judged before).
  auto proxy = startProxy(withoutReadAhead());
  Pop3Client client(proxy->port());
  EXPECT_EQ(client.readLine(), oe::kGreeting);
  ASSERT_TRUE(client.login("alice/127.0.0.1:" + std::to_string(dovecot_.port()), "secret"));
  const std::string tagged = oe::stuffMessage(tagSubject(spam_));
  EXPECT_TRUE(client.command("RETR 1").starts_with("+OK"));
  EXPECT_EQ(client.readBody(), tagged);
  engine.killObjects();
  // The call that finds the engine gone passes its message unchanged...
  EXPECT_TRUE(client.command("RETR 2").starts_with("+OK"));
  EXPECT_EQ(client.readBody(), oe::stuffMessage(spam_));
  // ...and the next message goes to a new engine object.
  EXPECT_TRUE(client.command("RETR 3").starts_with("+OK"));
  EXPECT_EQ(client.readBody(), tagged);
  EXPECT_EQ(engine.objects(), 2);
  EXPECT_EQ(log_.with("the object's server has gone away").size(), 1u);
}

TEST(ProxyUnreachableTest, AServerThatCannotBeReachedIsToldToTheClientAndLoggedOnce) {
  const std::string port = std::to_string(freeLoopbackPort());
  auto proxy = startProxy();
  struct {
    std::string server;
    std::string reply;  // ending in "*": a prefix
  } cases[] = {
      {"127.0.0.1:" + port, "-ERR [SYS/TEMP] cannot reach 127.0.0.1:" + port + ": Connection refused\r\n"},
      {"[::1]:" + port, "-ERR [SYS/TEMP] cannot reach [::1]:" + port + ": Connection refused\r\n"},
      {"no-such-host.invalid", "-ERR [SYS/TEMP] cannot reach no-such-host.invalid:110: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    LogLines log;
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    const std::string reply = client.command("USER alice/" + c.server);
    if (c.reply.ends_with('*'))
      EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 1))) << reply;
    else
      EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(30s));
    const auto lines = log.with("OEBridge.pop3Proxy.connect");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot reach"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace ostrella::testing
