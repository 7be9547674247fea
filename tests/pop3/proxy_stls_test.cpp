// STLS towards the mail program: the proxy shows the user's own
// certificate (made on its first start), a standard TLS client verifies it
// for 127.0.0.1, and the dialogue goes on under TLS as before. Python's ssl
// module is the client: a real TLS stack with standard verification.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "oe_bridge/login.h"
#include "oe_bridge/proxy_certificate.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

class ProxyStlsTest : public ::testing::Test {
 protected:
  ProxyStlsTest() {
    dovecot_.deliver("From: deals@shop.example\r\nSubject: cheap\r\n\r\n" + std::string(kSpamMarker) + "\r\n");
  }
  // The proxy as the control panel starts it: its certificate in the
  // user's configuration folder.
  std::unique_ptr<oe::Pop3Proxy> startWithCertificate() {
    oe::ProxyOptions options;
    options.certificateFolder = oe::defaultCertificateFolder();
    return startProxy(options);
  }
  // Runs a Python script given the proxy's port, the user name and the
  // certificate file; its standard output.
  std::string python(const std::string& body) {
    const std::string script =
        "import poplib, socket, ssl, sys, hashlib\n"
        "port, user, cafile = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n" + body;
    const auto run = runCommand({"/usr/bin/python3", "-c", script, std::to_string(proxy_->port()),
                                 "alice/127.0.0.1:" + std::to_string(dovecot_.port()),
                                 (config_ / "ostrella" / "pop3-proxy.crt").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  FakeEngine engine_;
  TempDir dir_;
  std::filesystem::path config_ = dir_.path() / "config";
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.string()};
  ScopedEnv hive_{"OSTRELLA_HIVE", std::nullopt};
  Pop3Server dovecot_;
  std::unique_ptr<oe::Pop3Proxy> proxy_ = startWithCertificate();
};

TEST_F(ProxyStlsTest, AMailProgramVerifiesTheUsersCertificateAndFetchesOverTls) {
  const std::string out = python(
      "p = poplib.POP3('127.0.0.1', port)\n"
      "print('before', sorted(p.capa()))\n"
      "p.stls(ssl.create_default_context(cafile=cafile))\n"  // verifies the name 127.0.0.1 too
      "print('after', sorted(p.capa()))\n"
      "print('sha256', ':'.join('%02X' % b for b in hashlib.sha256(p.sock.getpeercert(True)).digest()))\n"
      "try:\n"
      "    p._shortcmd('STLS')\n"
      "except poplib.error_proto as e:\n"
      "    print('again', e)\n"
      "p.user(user); p.pass_('secret')\n"
      "print('message', b'\\n'.join(p.retr(1)[1]).decode())\n"
      "p.quit()\n");
  EXPECT_NE(out.find("before ['PIPELINING', 'RESP-CODES', 'STLS', 'TOP', 'UIDL', 'USER']"), std::string::npos) << out;
  // RFC 2595: not offered again once on.
  EXPECT_NE(out.find("after ['PIPELINING', 'RESP-CODES', 'TOP', 'UIDL', 'USER']"), std::string::npos) << out;
  EXPECT_NE(out.find("again b'-ERR Command not permitted when TLS active'"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject: cheap[Ostrella]"), std::string::npos) << out;
  // The fingerprint the tool prints is the one the mail program sees.
  const auto tool = runCommand({(binDir() / "ostrella-pop3-cert").string(), "--sha256"});
  ASSERT_EQ(tool.status, 0) << tool.err;
  EXPECT_NE(out.find("sha256 " + tool.out), std::string::npos) << out << tool.out;

  // Made once: a proxy started again shows the same certificate.
  proxy_ = startWithCertificate();
  EXPECT_NE(python("p = poplib.POP3('127.0.0.1', port)\n"
                   "p.stls(ssl.create_default_context(cafile=cafile))\n"
                   "print('sha256', ':'.join('%02X' % b for b in hashlib.sha256(p.sock.getpeercert(True)).digest()))\n")
                .find("sha256 " + tool.out),
            std::string::npos);
}

TEST_F(ProxyStlsTest, WhatWasSentInTheClearWithStlsIsNotTakenAsSentUnderTls) {
  // A QUIT slipped in after STLS (by anyone on the path) must not end the
  // session once TLS is on.
  const std::string out = python(
      "s = socket.create_connection(('127.0.0.1', port))\n"
      "f = s.makefile('rb')\n"
      "f.readline()\n"
      "s.sendall(b'STLS\\r\\nQUIT\\r\\n')\n"
      "print('stls', f.readline())\n"
      "t = ssl.create_default_context(cafile=cafile).wrap_socket(s, server_hostname='127.0.0.1')\n"
      "g = t.makefile('rb')\n"
      "t.sendall(b'NOOP\\r\\n')\n"
      "print('noop', g.readline())\n");
  EXPECT_NE(out.find("stls b'+OK Begin TLS negotiation\\r\\n'"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("noop b'") + "-ERR Unknown AUTHORIZATION state command\\r\\n'"), std::string::npos)
      << out;
}

TEST_F(ProxyStlsTest, LargeMessagesCrossTlsWhole) {
  // Larger than the socket buffers: the proxy's TLS writes wait and go on.
  std::string big = "Subject: big\r\n\r\n";
  for (int i = 0; big.size() < (std::size_t{6} << 20); ++i) big += ".line " + std::to_string(i) + " of a big message\r\n";
  dovecot_.deliver(big);
  const std::string out = python(
      "p = poplib.POP3('127.0.0.1', port)\n"
      "p.stls(ssl.create_default_context(cafile=cafile))\n"
      "p.user(user); p.pass_('secret')\n"
      "poplib._MAXLINE = 1 << 20\n"
      "lines = p.retr(2)[1]\n"
      "print(len(lines), hashlib.sha256(b'\\r\\n'.join(lines) + b'\\r\\n').hexdigest())\n"
      "p.quit()\n");
  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = big.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  const auto run = runCommand({"/usr/bin/sha256sum"}, big);
  EXPECT_EQ(out, std::to_string(lines) + " " + run.out.substr(0, 64) + "\n");
}

TEST_F(ProxyStlsTest, PlainLoginStaysAllowed) {
  Pop3Client client(proxy_->port());
  EXPECT_EQ(client.readLine(), oe::kGreeting);
  EXPECT_TRUE(client.login("alice/127.0.0.1:" + std::to_string(dovecot_.port()), "secret"));
  EXPECT_TRUE(client.command("RETR 1").starts_with("+OK"));
  EXPECT_NE(client.readBody().find("Subject: cheap[Ostrella]"), std::string::npos);
}

TEST_F(ProxyStlsTest, AHandshakeThatFailsEndsTheSessionOnly) {
  Pop3Client client(proxy_->port());
  EXPECT_EQ(client.readLine(), oe::kGreeting);
  EXPECT_EQ(client.command("STLS"), oe::kStlsReply);
  ASSERT_TRUE(client.send("this is no TLS client hello\r\n"));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(oe::Pop3Proxy::waitUntilIdle(std::chrono::seconds(30)));
  Pop3Client next(proxy_->port());
  EXPECT_EQ(next.readLine(), oe::kGreeting);
}

TEST(ProxyStlsWithoutCertificateTest, ProxyServesPlainlyAndSaysWhyOnce) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "not a folder";
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  oe::ProxyOptions options;
  options.certificateFolder = dir.path() / "file" / "ostrella";
  auto proxy = startProxy(options);
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no STLS"), std::string::npos) << lines[0];
  Pop3Client client(proxy->port());
  EXPECT_EQ(client.readLine(), oe::kGreeting);
  ASSERT_TRUE(client.send("CAPA\r\n"));
  EXPECT_EQ(client.readLine(), "+OK Capability list follows\r\n");
  EXPECT_EQ(client.readBody(), std::string(oe::kCapaReply).substr(std::string_view(oe::kCapaReply).find("\r\n") + 2));
  EXPECT_EQ(client.command("STLS"), oe::kUnknownCommandReply);
}

}  // namespace
}  // namespace ostrella::testing
