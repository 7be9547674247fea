// Relaying through the proxy against Dovecot: bytes, tags, and what the
// engine is asked.
#include <gtest/gtest.h>

#include <thread>

#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {
namespace {

class ProxyRelayTest : public ::testing::Test {
 protected:
  // A logged-in session through the proxy.
  std::unique_ptr<Pop3Client> viaProxy(std::string_view suffix = "") {
    auto client = std::make_unique<Pop3Client>(proxy_->port());
    EXPECT_EQ(client->readLine(), oe::kGreeting);
    EXPECT_TRUE(client->login("alice/127.0.0.1:" + std::to_string(server_.port()) + std::string(suffix), "secret"));
    return client;
  }
  std::unique_ptr<Pop3Client> direct() {
    auto client = std::make_unique<Pop3Client>(server_.port());
    EXPECT_TRUE(client->readLine().starts_with("+OK"));
    EXPECT_TRUE(client->login("alice", "secret"));
    return client;
  }
  // RETR (or TOP n lines) of every message; the bodies as sent.
  static std::vector<std::string> fetchAll(Pop3Client& client, int count, const std::string& verb = "RETR",
                                           const std::string& extra = "") {
    std::vector<std::string> bodies;
    for (int i = 1; i <= count; ++i) {
      const auto status = client.command(verb + " " + std::to_string(i) + extra);
      EXPECT_TRUE(status.starts_with("+OK")) << status;
      bodies.push_back(client.readBody());
    }
    return bodies;
  }
  // The body as sent with the tag after its first header Subject line.
  static std::string tagged(const std::string& wire) {
    return oe::stuffMessage(tagSubject(oe::unstuffMessage(wire)));
  }

  Pop3Server server_;
  std::unique_ptr<oe::Pop3Proxy> proxy_ = startProxy();
};

TEST_F(ProxyRelayTest, GoodMessagesArriveByteForByteAndSpamGetsOnlyTheTag) {
  FakeEngine engine;
  const auto messages = generateMessages(300);
  for (const auto& m : messages) server_.deliver(m);
  const int n = static_cast<int>(messages.size());
  const auto want = fetchAll(*direct(), n);
  auto proxied = viaProxy();
  // Pipelined: all commands at once, then all answers.
  std::string commands;
  for (int i = 1; i <= n; ++i) commands += "RETR " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(proxied->send(commands));
  int spam = 0, examined = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_TRUE(proxied->readLine().starts_with("+OK"));
    const auto got = proxied->readBody();
    const bool qualifies = oe::qualifiesForExamination(want[static_cast<std::size_t>(i)]);
    const bool isSpam = qualifies && messages[static_cast<std::size_t>(i)].find(kSpamMarker) != std::string::npos;
    examined += qualifies;
    spam += isSpam;
    const std::string& raw = want[static_cast<std::size_t>(i)];
    EXPECT_EQ(got, isSpam ? tagged(raw) : raw);
    if (isSpam) {
      EXPECT_EQ(got.size(), raw.size() + kTag.size());
    }
  }
  EXPECT_GT(spam, 30);
  EXPECT_EQ(engine.calls(), examined);
  EXPECT_EQ(proxied->command("QUIT").substr(0, 3), "+OK");
}

TEST_F(ProxyRelayTest, CurlFetchesThroughTheProxyAsDirectly) {
  FakeEngine engine;
  const auto messages = generateMessages(10, 7);
  for (const auto& m : messages) server_.deliver(m);
  auto curl = [](const std::string& url) {
    return runCommand({"/usr/bin/curl", "-sS", "--max-time", "30", url});
  };
  const std::string user = "alice%2F127.0.0.1%3A" + std::to_string(server_.port());
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const auto direct = curl("pop3://alice:secret@127.0.0.1:" + std::to_string(server_.port()) + "/" + std::to_string(i));
    const auto proxied = curl("pop3://" + user + ":secret@127.0.0.1:" + std::to_string(proxy_->port()) + "/" + std::to_string(i));
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(proxied.status, 0) << proxied.err;
    // NULs do not keep a message from being judged.
    const bool spam = messages[static_cast<std::size_t>(i - 1)].find(kSpamMarker) != std::string::npos &&
                      i % 5 != 4;  // generateMessages: every fifth from the fourth has no Subject
    EXPECT_EQ(proxied.out, spam ? tagSubject(direct.out) : direct.out);
  }
}

TEST_F(ProxyRelayTest, TopAnswersAreJudgedLikeRetr) {
  FakeEngine engine;
  server_.deliver("Subject: cheap\r\nFrom: a@example.org\r\n\r\n" + std::string(kSpamMarker) + "\r\nline 2\r\n");
  server_.deliver("Subject: fine\r\n\r\nhello\r\n");
  const auto want = fetchAll(*direct(), 2, "TOP", " 1");
  const auto got = fetchAll(*viaProxy(), 2, "TOP", " 1");
  EXPECT_EQ(got[0], tagged(want[0]));
  EXPECT_EQ(got[1], want[1]);
  EXPECT_EQ(engine.calls(), 2);
}

TEST_F(ProxyRelayTest, AForwardedSubjectInALongBodyIsNeverTagged) {
  FakeEngine engine;
  std::string body;
  while (body.size() < (3u << 20)) body += "filler line of a long message body\r\n";
  const std::string forwarded = "Subject: forwarded original\r\n";
  // With a Subject header: judged once, as a whole, and tagged in the header.
  server_.deliver("Subject: real\r\n\r\n" + std::string(kSpamMarker) + "\r\n" + body + forwarded + body);
  // Without one: judged all the same, as a whole, though the body holds a
  // Subject line; a good one passes unchanged.
  server_.deliver("From: x@example.org\r\n\r\nfine\r\n" + body + forwarded + body);
  const auto want = fetchAll(*direct(), 2);
  const auto got = fetchAll(*viaProxy(), 2);
  EXPECT_EQ(got[0], tagged(want[0]));
  EXPECT_NE(got[0].find(forwarded), std::string::npos);
  EXPECT_EQ(got[1], want[1]);
  ASSERT_EQ(engine.calls(), 2);
  EXPECT_EQ(engine.seen()[0], oe::unstuffMessage(want[0]));
  EXPECT_EQ(engine.seen()[1], oe::unstuffMessage(want[1]));
}

TEST_F(ProxyRelayTest, AnswersOtherThanMessagesPassUntouched) {
  FakeEngine engine;
  server_.deliver("Subject: one\r\n\r\n" + std::string(kSpamMarker) + "\r\n");
  server_.deliver("Subject: two\r\n\r\nbody\r\n");
  struct {
    std::string command;
    bool multiLine;
  } cases[] = {{"STAT", false}, {"LIST", true}, {"LIST 2", false}, {"UIDL", true},     {"UIDL 1", false},
               {"CAPA", true},  {"NOOP", false}, {"RETR 9", false}, {"BOGUS", false},  {"RSET", false}};
  auto d = direct();
  auto p = viaProxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(p->command(c.command), d->command(c.command));
    if (c.multiLine) {
      EXPECT_EQ(p->readBody(), d->readBody());
    }
  }
  EXPECT_EQ(engine.calls(), 0);
}

TEST_F(ProxyRelayTest, EngineTroublePassesMessagesUnchanged) {
  server_.deliver("Subject: spam\r\n\r\n" + std::string(kSpamMarker) + "\r\n");
  const auto want = fetchAll(*direct(), 1);
  struct {
    std::string name;
    std::optional<FakeEngine::Mode> mode;  // nullopt: no engine registered
  } cases[] = {{"no engine", std::nullopt},
               {"failing engine", FakeEngine::Mode::kFail},
               {"engine that never answers", FakeEngine::Mode::kHang}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oe::ProxyOptions options;
    options.engineTimeout = std::chrono::milliseconds(300);
    auto proxy = startProxy(options);
    // Made after the proxy, so it goes first: a hung call is released
    // before the proxy joins its sessions' threads.
    std::optional<FakeEngine> engine;
    if (c.mode) engine.emplace(*c.mode);
    Pop3Client client(proxy->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    ASSERT_TRUE(client.login("alice/127.0.0.1:" + std::to_string(server_.port()), "secret"));
    // Twice: after a time-out the session no longer waits for the engine.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(client.command("RETR 1").starts_with("+OK"));
      EXPECT_EQ(client.readBody(), want[0]);
    }
    EXPECT_TRUE(client.command("QUIT").starts_with("+OK"));
  }
}

}  // namespace
}  // namespace ostrella::testing
