// The proxy when peers misbehave: a server that sends a message in odd
// pieces, holds it back or goes away mid-message, a client that leaves
// mid-message, TLS that cannot be trusted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/log.h"
#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/silent_server.h"

namespace ostrella::testing {
namespace {

// A one-connection server that follows a script: greets, reads the proxy's
// user line, then runs `script` on the connection.
class ScriptedServer : public OneConnectionServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedServer(Script script)
      : OneConnectionServer([script = std::move(script)](int fd) {
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          sendAll(fd, "+OK scripted server\r\n");
          readLine(fd);  // the user line
          sendAll(fd, "+OK\r\n");
          script(fd);
        }) {}
};

std::unique_ptr<Pop3Client> loginTo(oe::Pop3Proxy& proxy, const std::string& server) {
  auto client = std::make_unique<Pop3Client>(proxy.port());
  EXPECT_EQ(client->readLine(), oe::kGreeting);
  EXPECT_EQ(client->command("USER alice/" + server), "+OK\r\n");
  return client;
}

TEST(ProxyFaultTest, ASubjectLabelSplitAcrossSegmentsIsJudgedOnce) {
  FakeEngine engine;
  const std::string text = "From: a@example.org\r\nSubject: cheap pills\r\n\r\n" + std::string(kSpamMarker) + "\r\n";
  const std::string wire = oe::stuffMessage(text);
  const auto split = wire.find("ject:");
  ScriptedServer server([&](int fd) {
    ScriptedServer::readLine(fd);  // RETR 1
    ScriptedServer::sendAll(fd, "+OK\r\n" + wire.substr(0, split));
    // Let the first piece leave on its own before the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ScriptedServer::sendAll(fd, wire.substr(split));
    ScriptedServer::readLine(fd);  // QUIT
    ScriptedServer::sendAll(fd, "+OK bye\r\n");
  });
  // The scripted server answers the client's commands only: no read-ahead.
  auto proxy = startProxy(withoutReadAhead());
  auto client = loginTo(*proxy, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(client->command("RETR 1"), "+OK\r\n");
  EXPECT_EQ(client->readBody(), oe::stuffMessage(tagSubject(text)));
  EXPECT_EQ(client->command("QUIT"), "+OK bye\r\n");
  ASSERT_EQ(engine.calls(), 1);
  EXPECT_EQ(engine.seen()[0], text);
}

// A slow server: the engine is made while the server is still to send the
// message, not after it has arrived (making it may start the engine's
// server process).
TEST(ProxyFaultTest, TheEngineIsMadeWhileTheServerHoldsTheMessageBack) {
  FakeEngine engine;
  const std::string text = "Subject: hello\r\n\r\nbody\r\n";
  bool madeFirst = false;
  ScriptedServer server([&](int fd) {
    ScriptedServer::readLine(fd);  // RETR 1
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine.objects() == 0 && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    madeFirst = engine.objects() == 1;
    ScriptedServer::sendAll(fd, "+OK\r\n" + oe::stuffMessage(text));
    ScriptedServer::readLine(fd);  // QUIT
    ScriptedServer::sendAll(fd, "+OK bye\r\n");
  });
  auto proxy = startProxy(withoutReadAhead());
  auto client = loginTo(*proxy, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(client->command("RETR 1"), "+OK\r\n");
  EXPECT_EQ(client->readBody(), oe::stuffMessage(text));
  EXPECT_EQ(client->command("QUIT"), "+OK bye\r\n");
  EXPECT_TRUE(madeFirst);
  EXPECT_EQ(engine.calls(), 1);
  EXPECT_EQ(engine.objects(), 1);
}

// The bytes a client gets through the proxy are the server's bytes for a
// good message, in whatever pieces they came, and the same with only the
// tag after the subject line for spam: dot-stuffing, line ends split across
// reads, a line that is a lone dot, the end line in pieces, bare LF, and a
// line a server should have stuffed and did not.
TEST(ProxyFaultTest, MessagesArriveAsTheServerSentThemWithOnlyTheTagAdded) {
  FakeEngine engine;
  const std::string spam = std::string(kSpamMarker) + "\r\n";
  struct {
    std::string_view name;
    std::vector<std::string> pieces;  // the message's bytes after "+OK\r\n"
  } cases[] = {
      {"dot lines, CR LF split", {"Subject: a\r\n\r\n..x\r", "\n...\r\n..", "\r\n.\r", "\n"}},
      {"a lone dot line, the end line in pieces", {"Subject: b\r\n\r\n", "..\r\n", ".", "\r", "\n"}},
      {"bare LF", {"Subject: c\r\n\r\nx\n.y\n", "z\r\n.\r\n"}},
      {"a line left unstuffed", {"Subject: d\r\n\r\n.unstuffed\r\n..\r\n.\r\n"}},
      {"first body line stuffed, split after its dot", {"Subject: e\r\n\r\n.", ".first\r\n.\r\n"}},
      {"no subject field", {"From: f@example.org\r\n\r\n..a\r\n.\r\n"}},
  };
  for (const bool isSpam : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (isSpam ? ", spam" : ", good"));
      std::vector<std::string> pieces = c.pieces;
      // Spam: the marker as the body's first line, in the first piece that
      // holds the empty line after the header.
      if (isSpam)
        for (auto& piece : pieces)
          if (const auto end = piece.find("\r\n\r\n"); end != std::string::npos) {
            piece.insert(end + 4, spam);
            break;
          }
      std::string wire;
      for (const auto& piece : pieces) wire += piece;
      ScriptedServer server([&](int fd) {
        ScriptedServer::readLine(fd);  // RETR 1
        ScriptedServer::sendAll(fd, "+OK\r\n");
        for (const auto& piece : pieces) ScriptedServer::sendAll(fd, piece);
        ScriptedServer::readLine(fd);  // QUIT
        ScriptedServer::sendAll(fd, "+OK bye\r\n");
      });
      auto proxy = startProxy(withoutReadAhead());
      auto client = loginTo(*proxy, "127.0.0.1:" + std::to_string(server.port()));
      EXPECT_EQ(client->command("RETR 1"), "+OK\r\n");
      std::string want = wire;
      // (The stand-in engine tags a subject line and adds none.)
      if (const auto subject = want.find("Subject: "); isSpam && subject != std::string::npos)
        want.insert(want.find("\r\n", subject), kTag);
      EXPECT_EQ(client->readBody(), want);
      EXPECT_EQ(client->command("QUIT"), "+OK bye\r\n");
    }
  }
  EXPECT_EQ(engine.calls(), 12);
}

TEST(ProxyFaultTest, AServerGoneMidMessageEndsTheSessionWithWhatItSent) {
  FakeEngine engine;
  struct {
    std::string name;
    std::string partial;
  } cases[] = {
      {"held for the engine", "Subject: x\r\n\r\nhalf a mess"},
      {"streaming", "From: a\r\n\r\n" + std::string(300000, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int fd) {
      ScriptedServer::readLine(fd);
      ScriptedServer::sendAll(fd, "+OK\r\n" + c.partial);
    });
    auto proxy = startProxy();
    auto client = loginTo(*proxy, "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(client->send("RETR 1\r\n"));
    EXPECT_EQ(client->readToClose(), "+OK\r\n" + c.partial);
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
  }
  EXPECT_EQ(engine.calls(), 0);
}

TEST(ProxyFaultTest, AClientGoneMidMessageEndsTheSession) {
  FakeEngine engine;
  Pop3Server dovecot;
  dovecot.deliver("From: a\r\n\r\n" + std::string(20u << 20, 'y') + "\r\n");
  dovecot.deliver("Subject: b\r\n\r\n" + std::string(20u << 20, 'y') + "\r\n");
  auto proxy = startProxy();
  for (int message : {1, 2}) {
    SCOPED_TRACE(message);
    auto client = loginTo(*proxy, "127.0.0.1:" + std::to_string(dovecot.port()));
    EXPECT_TRUE(client->command("PASS secret").starts_with("+OK"));
    EXPECT_TRUE(client->command("RETR " + std::to_string(message)).starts_with("+OK"));
    client->close();
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
  }
}

TEST(ProxyFaultTest, StalledPeersAreGivenUp) {
  // A server that accepts but never greets: the connection does not open
  // within the time-out, and the session closes with the reason.
  SilentServer silent;
  Pop3Server dovecot;

  oe::ProxyOptions options;
  // Short enough for a test, long enough for Dovecot's login under load.
  options.connectTimeout = std::chrono::seconds(1);
  options.idleTimeout = std::chrono::seconds(1);
  options.loginTimeout = std::chrono::seconds(1);
  auto proxy = startProxy(options);
  {
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    const std::string server = "127.0.0.1:" + std::to_string(silent.port());
    EXPECT_EQ(client.command("USER alice/" + server), "-ERR [SYS/TEMP] no greeting from " + server + " in time\r\n");
    EXPECT_TRUE(client.closedByPeer());
  }
  {
    // A logged-in session that goes quiet in both directions is closed.
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    EXPECT_TRUE(client.login("alice/127.0.0.1:" + std::to_string(dovecot.port()), "secret"));
    EXPECT_TRUE(client.closedByPeer());
  }
  {
    // So is a client that never sends its USER line (at the login deadline).
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    EXPECT_TRUE(client.closedByPeer());
  }
  EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
}

TEST(ProxyFaultTest, ReachesServersOverTlsAndStls) {
  FakeEngine engine;
  Pop3Server dovecot({.tls = true, .ipv6 = true});
  dovecot.deliver("Subject: over tls\r\n\r\n" + std::string(kSpamMarker) + "\r\n");
  ScopedEnv ca("SSL_CERT_FILE", dovecot.caFile().string());
  auto proxy = startProxy();
  const std::string tls = std::to_string(dovecot.tlsPort()), plain = std::to_string(dovecot.port());
  for (const std::string& server : {"localhost:" + tls + ":tls", "127.0.0.1:" + tls + ":tls", "[::1]:" + tls + ":tls",
                                   "localhost:" + plain + ":stls", "127.0.0.1:" + plain + ":STLS"}) {
    SCOPED_TRACE(server);
    auto client = loginTo(*proxy, server);
    EXPECT_TRUE(client->command("PASS secret").starts_with("+OK"));
    EXPECT_TRUE(client->command("RETR 1").starts_with("+OK"));
    EXPECT_EQ(client->readBody(), oe::stuffMessage(tagSubject("Subject: over tls\r\n\r\n" + std::string(kSpamMarker) + "\r\n")));
    EXPECT_TRUE(client->command("QUIT").starts_with("+OK"));
  }
}

TEST(ProxyFaultTest, TlsThatCannotBeTrustedEndsWithAReasonAndOneLogLine) {
  Pop3Server dovecot({.tls = true});
  Pop3Server plainOnly;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto proxy = startProxy();
  struct {
    std::string server;
    std::string reply;
  } cases[] = {
      // The test CA is not in the system store.
      // RFC 3206's code for what will not change by trying again.
      {"localhost:" + std::to_string(dovecot.tlsPort()) + ":tls",
       "-ERR [SYS/PERM] TLS certificate of localhost not accepted: *"},
      {"localhost:" + std::to_string(dovecot.port()) + ":stls",
       "-ERR [SYS/PERM] TLS certificate of localhost not accepted: *"},
      {"127.0.0.1:" + std::to_string(plainOnly.port()) + ":stls", "-ERR [SYS/PERM] Server 127.0.0.1 refused STLS\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    lines.clear();
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    const auto reply = client.command("USER alice/" + c.server);
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 1))) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("OEBridge.pop3Proxy.connect"), std::string::npos);
  }
  setLogSink(nullptr);
}

}  // namespace
}  // namespace ostrella::testing
