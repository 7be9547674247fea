// The proxy's authorisation phase against a real server: each reply, and
// when the session ends.
#include <gtest/gtest.h>

#include <csignal>

#include "oe_bridge/login.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

// The lines of the proxy's own CAPA answer.
std::vector<std::string> capaLines() {
  // Each line keeps its CR LF; any text after the last CR LF is not returned.
  std::vector<std::string> lines;
  std::string_view rest = oe::kCapaReply;
  for (auto end = rest.find("\r\n"); end != std::string_view::npos; end = rest.find("\r\n")) {
    lines.emplace_back(rest.substr(0, end + 2));
    rest.remove_prefix(end + 2);
  }
  return lines;
}

using oe::kGreeting;

class ProxyLoginTest : public ::testing::Test {
 protected:
  // One real server for the whole suite, made before the first test and deleted after the last, so
  // tests share its mailbox.
  static void SetUpTestSuite() { server_ = new Pop3Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A user line aimed at the suite's server; valid only while server_ exists.
  std::string at() const { return "alice/127.0.0.1:" + std::to_string(server_->port()); }

  static Pop3Server* server_;
  // Each test gets a fresh proxy; startProxy throws if it cannot start, failing the test at
  // construction.
  std::unique_ptr<oe::Pop3Proxy> proxy_ = startProxy();
};
Pop3Server* ProxyLoginTest::server_ = nullptr;

// A reply ending in "*" matches by prefix (the real server's own answers).
void expectReply(const std::string& got, const std::string& want) {
  // The star is stripped and the rest must be a prefix, since the real server's wording after it
  // varies.
  if (want.ends_with('*'))
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << "got: " << got;
  else
    EXPECT_EQ(got, want);
}

TEST_F(ProxyLoginTest, RepliesToEachLineAsDesigned) {
  // A port from freeLoopbackPort, standing for a server that cannot be reached.
  const std::string closedPort = "alice/127.0.0.1:" + std::to_string(freeLoopbackPort());
  // kClosed: the proxy must end the session itself; kOpen: still in the proxy's own phase, so QUIT
  // gets its exact reply; kLoggedIn: joined to the real server, whose QUIT reply is matched by
  // prefix.
  enum class After { kOpen, kClosed, kLoggedIn };
  struct {
    std::string sent;
    std::vector<std::string> replies;
    After after;
  } cases[] = {
      {"QUIT\r\n", {std::string(oe::kQuitReply)}, After::kClosed},
      {"quit\r\n", {std::string(oe::kQuitReply)}, After::kClosed},
      // CAPA: what the proxy itself offers, one line each.
      {"CAPA\r\n", capaLines(), After::kOpen},
      {"APOP alice 0123\r\n", {std::string(oe::kUnknownCommandReply)}, After::kOpen},
      {"AUTH PLAIN\r\n", {std::string(oe::kUnknownCommandReply)}, After::kOpen},
      {"STLS\r\n", {std::string(oe::kUnknownCommandReply)}, After::kOpen},
      {"PASS secret\r\n", {std::string(oe::kUnknownCommandReply)}, After::kOpen},
      {"USERX " + at() + "\r\n", {std::string(oe::kUnknownCommandReply)}, After::kOpen},
      {"USER\r\n", {std::string(oe::kMissingUserReply)}, After::kOpen},
      {"USER \r\n", {std::string(oe::kMissingUserReply)}, After::kOpen},
      {"USER " + std::string(120, 'a') + "/x\r\n", {std::string(oe::kMissingUserReply)}, After::kOpen},
      {"USER  " + at() + "\r\n", {std::string(oe::kSpaceInUserReply)}, After::kOpen},
      {"USER alice\r\n", {std::string(oe::kUserFormatReply)}, After::kClosed},
      {"USER /127.0.0.1\r\n", {std::string(oe::kUserFormatReply)}, After::kClosed},
      {"USER alice/\r\n", {std::string(oe::kUserFormatReply)}, After::kClosed},
      {"USER alice/127.0.0.1:99999\r\n", {std::string(oe::kUserFormatReply)}, After::kClosed},
      {"USER alice/127.0.0.1:ssl\r\n", {std::string(oe::kUserFormatReply)}, After::kClosed},
      // A server that cannot be reached is told, with RFC 3206's code.
      {"USER " + closedPort + "\r\n", {"-ERR [SYS/TEMP] cannot reach 127.0.0.1:*"}, After::kClosed},
      {"USER alice/b/c\r\n", {"-ERR [SYS/TEMP] cannot reach b/c:110: *"}, After::kClosed},
      {"USER alice/no-such-host.invalid\r\n", {"-ERR [SYS/TEMP] cannot reach no-such-host.invalid:110: *"},
       After::kClosed},
      {std::string(3000, 'x'), {std::string(oe::kLineTooLongReply)}, After::kClosed},
      // The real server answers the user line; its greeting never shows.
      {"USER " + at() + "\r\n", {"+OK\r\n"}, After::kLoggedIn},
      {"user " + at() + "\r\n", {"+OK\r\n"}, After::kLoggedIn},
      {"User " + at() + "\r\n", {"+OK\r\n"}, After::kLoggedIn},
      // Lines sent together are all answered, the PASS after USER too.
      {"NOOP\r\nUSER " + at() + "\r\nPASS secret\r\nSTAT\r\n",
       {std::string(oe::kUnknownCommandReply), "+OK\r\n", "+OK Logged in.*", "+OK 0 0\r\n"},
       After::kLoggedIn},
  };
  for (const auto& c : cases) {
    // Only the first 60 bytes go into the trace, since one case sends 3000.
    SCOPED_TRACE(c.sent.substr(0, 60));
    // A new connection per case, so one case's closed or logged-in state never reaches the next.
    Pop3Client client(proxy_->port());
    EXPECT_EQ(client.readLine(), kGreeting);
    // The whole text goes in one send, so several lines can arrive at the proxy together.
    ASSERT_TRUE(client.send(c.sent));
    // Exactly one line is read per expected reply; extra replies would be left unread and show up
    // only in the QUIT check.
    for (const auto& want : c.replies) expectReply(client.readLine(), want);
    switch (c.after) {
      case After::kClosed:
        EXPECT_TRUE(client.closedByPeer());
        break;
      case After::kOpen:
        EXPECT_EQ(client.command("QUIT"), oe::kQuitReply);
        EXPECT_TRUE(client.closedByPeer());
        break;
      case After::kLoggedIn:
        expectReply(client.command("QUIT"), "+OK*");
        EXPECT_TRUE(client.closedByPeer());
        break;
    }
  }
}

// A server that refuses logins without RFC 3206's codes (Dovecot always
// gives them): a refusal the mail program gets through the proxy carries
// [AUTH], unless the server gave a code of its own; nothing else changes.
TEST_F(ProxyLoginTest, ALoginTheServerRefusesCarriesAResponseCode) {
  // A minimal server that answers fixed lines from a table and "+OK" to anything else, with the
  // single response code "[IN-USE]"; it serves one connection after another until killed.
  ChildProcess server({"/usr/bin/python3", "-c",
                       "import socket, sys\n"
                       "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen()\n"
                       "print(l.getsockname()[1], flush=True)\n"
                       "answers = {'user nobody': '-ERR no such user', 'PASS wrong': '-ERR invalid password',\n"
                       "           'PASS locked': '-ERR [IN-USE] maildrop locked', 'PASS secret': '+OK in',\n"
                       "           'RETR 9': '-ERR no such message'}\n"
                       "while True:\n"
                       "    c, _ = l.accept(); f = c.makefile('rb'); c.sendall(b'+OK hi\\r\\n')\n"
                       "    for line in f:\n"
                       "        line = line.decode().strip()\n"
                       "        c.sendall((answers.get(line, '+OK') + '\\r\\n').encode())\n"
                       "        if line == 'QUIT': break\n"
                       "    c.close()\n"});
  // The child prints its port as its first line; no line means it did not start, and the test
  // stops there.
  const auto port = server.readLine();
  ASSERT_TRUE(port);
  const std::string uncoded = "127.0.0.1:" + *port;
  // Each case: the user line's target, the lines sent right after USER, and every reply expected
  // in order.
  struct {
    std::string user;
    std::vector<std::string> sent;
    std::vector<std::string> replies;
  } cases[] = {
      {"nobody/" + uncoded, {}, {"-ERR [AUTH] no such user\r\n"}},
      {"alice/" + uncoded, {"PASS wrong"}, {"+OK\r\n", "-ERR [AUTH] invalid password\r\n"}},
      {"alice/" + uncoded, {"PASS locked"}, {"+OK\r\n", "-ERR [IN-USE] maildrop locked\r\n"}},
      {"alice/" + uncoded, {"PASS secret", "RETR 9"}, {"+OK\r\n", "+OK in\r\n", "-ERR no such message\r\n"}},
      // Dovecot's own code passes as it is.
      {at(), {"PASS wrong"}, {"+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + (c.sent.empty() ? "" : c.sent.back()));
    Pop3Client client(proxy_->port());
    EXPECT_EQ(client.readLine(), kGreeting);
    // USER and the following lines go out in one send, as a mail program may pipeline them.
    std::string lines = "USER " + c.user + "\r\n";
    for (const auto& line : c.sent) lines += line + "\r\n";
    ASSERT_TRUE(client.send(lines));
    for (const auto& want : c.replies) EXPECT_EQ(client.readLine(), want);
    expectReply(client.command("QUIT"), "+OK*");
  }
  // The child's accept loop never ends on its own, so it is stopped with SIGTERM.
  server.kill(SIGTERM);
}

TEST_F(ProxyLoginTest, ReachesTheServerOverIpv6) {
  // A separate server listening on IPv6, alongside the suite's IPv4 one.
  Pop3Server v6({.ipv6 = true});
  Pop3Client client(proxy_->port());
  EXPECT_EQ(client.readLine(), kGreeting);
  // An IPv6 host is given in brackets, keeping its colons apart from the port's.
  EXPECT_TRUE(client.login("alice/[::1]:" + std::to_string(v6.port()), "secret"));
  // The expected reply shows an empty maildrop.
  EXPECT_EQ(client.command("STAT"), "+OK 0 0\r\n");
}

}  // namespace
}  // namespace ostrella::testing
