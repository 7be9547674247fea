// Mail programs as a new user sets them up: each program's defaults plus
// the settings snippet of docs/pop3_proxy.md, against the proxy with
// Dovecot behind it. Every message arrives, spam with the tag.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

class MailClientsTest : public ::testing::Test {
 protected:
  MailClientsTest() {
    dovecot_.deliver("From: ann@friends.example\r\nSubject: lunch\r\n\r\nSee you at noon.\r\n");
    dovecot_.deliver("From: deals@shop.example\r\nSubject: cheap\r\n\r\n" + std::string(kSpamMarker) + "\r\n");
  }

  // Writes a private configuration file (the programs refuse others).
  std::string config(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path.string();
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string port() const { return std::to_string(proxy_->port()); }
  std::string user() const { return "alice/127.0.0.1:" + std::to_string(dovecot_.port()); }

  // Both messages arrived; only the spam one is tagged.
  static void expectDelivered(const std::string& box) {
    EXPECT_NE(box.find("Subject: lunch\n"), std::string::npos) << box;
    EXPECT_NE(box.find("Subject: lunch"), std::string::npos);
    EXPECT_NE(box.find("Subject: cheap[Ostrella]"), std::string::npos) << box;
    EXPECT_EQ(box.find("Subject: lunch[Ostrella]"), std::string::npos);
  }

  FakeEngine engine_;
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  Pop3Server dovecot_;
  std::unique_ptr<oe::Pop3Proxy> proxy_ = startProxy();
};

TEST_F(MailClientsTest, Fetchmail) {
  const std::string box = (dir_.path() / "fetchmail.box").string();
  // The snippet of docs/pop3_proxy.md; "keep" and "mda" only make the
  // test's own delivery.
  const std::string rc = config("fetchmailrc", "poll 127.0.0.1 protocol POP3 port " + port() + "\n"
                                               "  user \"" + user() + "\" password \"secret\"\n"
                                               "  sslproto ''\n"
                                               "  keep mda \"cat >> " + box + "\"\n");
  ScopedEnv idHome("FETCHMAILHOME", dir_.path().string());
  const auto run = runCommand({"/usr/bin/fetchmail", "--nodetach", "-f", rc}, {}, std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  expectDelivered(read(box));
}

TEST_F(MailClientsTest, Mpop) {
  const std::string box = (dir_.path() / "mpop.box").string();
  std::ofstream(box).close();
  // The snippet of docs/pop3_proxy.md; "keep", "delivery" and "uidls_file"
  // only make the test's own delivery.
  const std::string rc = config("mpoprc", "account proxy\n"
                                          "host 127.0.0.1\n"
                                          "port " + port() + "\n"
                                          "user " + user() + "\n"
                                          "password secret\n"
                                          "tls off\n"
                                          "auth user\n"
                                          "keep on\n"
                                          "delivery mbox " + box + "\n"
                                          "uidls_file " + (dir_.path() / "mpop.uidls").string() + "\n"
                                          "account default : proxy\n");
  const auto run = runCommand({"/usr/bin/mpop", "-C", rc}, {}, std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  expectDelivered(read(box));
}

TEST_F(MailClientsTest, PythonPoplib) {
  const std::string script =
      "import poplib, sys\n"
      "p = poplib.POP3('127.0.0.1', " + port() + ")\n"
      "p.user('" + user() + "')\n"
      "p.pass_('secret')\n"
      "for i in range(1, len(p.list()[1]) + 1):\n"
      "    sys.stdout.write('\\n'.join(l.decode() for l in p.retr(i)[1]) + '\\n')\n"
      "p.quit()\n";
  const auto run = runCommand({"/usr/bin/python3", "-c", script});
  EXPECT_EQ(run.status, 0) << run.err;
  expectDelivered(run.out);
}

}  // namespace
}  // namespace ostrella::testing
