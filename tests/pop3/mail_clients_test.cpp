// Mail programs as a new user sets them up: each program's defaults plus
// the settings snippet of docs/pop3_proxy.md, against the proxy with
// Dovecot behind it. Every message arrives, spam with the tag.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "oe_bridge/proxy_certificate.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

class MailClientsTest : public ::testing::Test {
 protected:
  MailClientsTest() { deliverMessages(); }

  // One ham and one spam message into the server's mailbox.
  void deliverMessages() {
    dovecot_.deliver("From: ann@friends.example\r\nSubject: lunch\r\n\r\nSee you at noon.\r\n");
    dovecot_.deliver("From: deals@shop.example\r\nSubject: cheap\r\n\r\n" + std::string(kSpamMarker) + "\r\n");
  }

  // The proxy as the control panel starts it: it offers STLS with the
  // user's certificate.
  static std::unique_ptr<oe::Pop3Proxy> startWithCertificate() {
    oe::ProxyOptions options;
    options.certificateFolder = oe::defaultCertificateFolder();
    return startProxy(options);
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
  // What `ostrella-pop3-cert OPTION` prints, as a user would paste it.
  static std::string certificate(const std::string& option) {
    const auto run = runCommand({(binDir() / "ostrella-pop3-cert").string(), option});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A fingerprint of the same form that pins some other certificate.
  static std::string otherFingerprint(std::string fingerprint) {
    fingerprint[0] = fingerprint[0] == 'A' ? 'B' : 'A';
    return fingerprint;
  }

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
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv hive_{"OSTRELLA_HIVE", std::nullopt};
  Pop3Server dovecot_;
  std::unique_ptr<oe::Pop3Proxy> proxy_ = startWithCertificate();
};

// Pinned certificates: the right fingerprint fetches over TLS, another one
// fetches nothing (so the mail went through TLS, checked).
struct Pinning {
  const char* name;
  bool right;
};
constexpr Pinning kPinning[] = {{"right fingerprint", true}, {"another fingerprint", false}};

TEST_F(MailClientsTest, Fetchmail) {
  for (const auto& pin : kPinning) {
    SCOPED_TRACE(pin.name);
    const std::string box = (dir_.path() / "fetchmail.box").string();
    std::filesystem::remove(box);
    const std::string md5 = certificate("--md5");
    // The snippet of docs/pop3_proxy.md; "keep" and "mda" only make the
    // test's own delivery.
    const std::string rc =
        config("fetchmailrc", "poll 127.0.0.1 protocol POP3 port " + port() + "\n"
                              "  user \"" + user() + "\" password \"secret\"\n"
                              "  sslcertfile \"" + certificate("--file") + "\" sslcommonname localhost\n"
                              "  sslfingerprint \"" + (pin.right ? md5 : otherFingerprint(md5)) + "\"\n"
                              "  keep mda \"cat >> " + box + "\"\n");
    ScopedEnv idHome("FETCHMAILHOME", dir_.path().string());
    const auto run = runCommand({"/usr/bin/fetchmail", "--nodetach", "-v", "-f", rc}, {}, std::chrono::seconds(60));
    if (pin.right) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE((run.out + run.err).find("SSL/TLS: using protocol"), std::string::npos) << run.out << run.err;
      expectDelivered(read(box));
    } else {
      EXPECT_NE(run.status, 0) << run.out << run.err;
      EXPECT_FALSE(std::filesystem::exists(box));
    }
  }
}

TEST_F(MailClientsTest, Mpop) {
  for (const auto& pin : kPinning) {
    SCOPED_TRACE(pin.name);
    const std::string box = (dir_.path() / "mpop.box").string();
    std::ofstream(box).close();
    const std::string sha256 = certificate("--sha256");
    // The snippet of docs/pop3_proxy.md; "keep", "delivery" and
    // "uidls_file" only make the test's own delivery.
    const std::string rc = config("mpoprc", "account proxy\n"
                                            "host 127.0.0.1\n"
                                            "port " + port() + "\n"
                                            "user " + user() + "\n"
                                            "password secret\n"
                                            "tls on\n"
                                            "tls_fingerprint " + (pin.right ? sha256 : otherFingerprint(sha256)) + "\n"
                                            "keep on\n"
                                            "delivery mbox " + box + "\n"
                                            "uidls_file " + (dir_.path() / "mpop.uidls").string() + "\n"
                                            "account default : proxy\n");
    const auto run = runCommand({"/usr/bin/mpop", "-C", rc}, {}, std::chrono::seconds(60));
    if (pin.right) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      expectDelivered(read(box));
    } else {
      EXPECT_NE(run.status, 0) << run.out << run.err;
      EXPECT_EQ(read(box), "");
    }
  }
}

TEST_F(MailClientsTest, Getmail) {
  const std::string box = (dir_.path() / "getmail.box").string();
  // The snippet of docs/pop3_proxy.md; the destination is the test's own
  // (getmail refuses to write an mbox as root, and tests may run as root).
  const std::string rc = config("getmailrc", "[retriever]\n"
                                             "type = SimplePOP3Retriever\n"
                                             "server = 127.0.0.1\n"
                                             "port = " + port() + "\n"
                                             "username = " + user() + "\n"
                                             "password = secret\n"
                                             "\n"
                                             "[destination]\n"
                                             "type = MDA_external\n"
                                             "path = /bin/sh\n"
                                             "arguments = (\"-c\", \"cat >> " + box + "\")\n"
                                             "allow_root_commands = true\n");
  const auto run = runCommand({"/usr/bin/getmail", "--getmaildir", dir_.path().string(), "--rcfile", rc}, {},
                              std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  expectDelivered(read(box));
}

TEST_F(MailClientsTest, NeoMutt) {
  TempDir elsewhere;
  auto other = oe::loadOrCreateCertificate(elsewhere.path());
  ASSERT_TRUE(other);
  for (const auto& pin : kPinning) {
    SCOPED_TRACE(pin.name);
    const std::string box = (dir_.path() / "neomutt.box").string();
    std::ofstream(box).close();
    const std::string file = pin.right ? certificate("--file") : other->certificateFile.string();
    // The snippet of docs/pop3_proxy.md; folder, spool_file, mbox_type and
    // pop_delete only make the test's own delivery (and spare the question
    // whether to delete the messages on the server).
    const std::string rc = config("neomuttrc", "set pop_host = \"pop://127.0.0.1:" + port() + "\"\n"
                                               "set pop_user = \"" + user() + "\"\n"
                                               "set pop_pass = \"secret\"\n"
                                               "set certificate_file = \"" + file + "\"\n"
                                               "set folder = \"" + dir_.path().string() + "\"\n"
                                               "set spool_file = \"" + box + "\"\n"
                                               "set mbox_type = mbox\n"
                                               "set pop_delete = no\n");
    // NeoMutt wants a terminal: script(1) gives it one, and the keys pushed
    // fetch the mail and quit. A certificate it does not know it asks
    // about, and "r" typed then rejects it.
    ScopedEnv term("TERM", "xterm");
    const auto run = runCommand({"/usr/bin/script", "-qec",
                                 "/usr/bin/neomutt -n -F " + rc + " -e 'push <fetch-mail><quit>'", "/dev/null"},
                                pin.right ? "" : "r", std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (pin.right) expectDelivered(read(box));
    else EXPECT_EQ(read(box), "") << run.out;
  }
}

TEST_F(MailClientsTest, Curl) {
  // "/" and ":" of the user name escaped in the URL.
  const std::string url = "pop3://alice%2F127.0.0.1%3A" + std::to_string(dovecot_.port()) + ":secret@127.0.0.1:" +
                          port() + "/";
  struct {
    const char* name;
    std::vector<std::string> options;
    bool delivered;
  } cases[] = {
      {"plain", {}, true},
      {"STLS, the certificate trusted", {"--ssl-reqd", "--cacert", certificate("--file")}, true},
      // curl's own trust store does not know the certificate.
      {"STLS, the certificate not trusted", {"--ssl-reqd"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string box;
    for (const char* message : {"1", "2"}) {
      std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30"};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.push_back(url + message);
      const auto run = runCommand(argv);
      EXPECT_EQ(run.status == 0, c.delivered) << run.err;
      box += run.out;
    }
    std::erase(box, '\r');  // curl writes the message as sent
    if (c.delivered) expectDelivered(box);
    else EXPECT_EQ(box, "");
  }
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

// Thunderbird, headless, in a fresh profile with the account set up as in
// the account dialog: incoming server 127.0.0.1, the proxy's port, the user
// name, authentication "Normal password", and connection security None or
// STARTTLS. tests/pop3/thunderbird_fetch.py stores the password, accepts the
// certificate permanently as the user does on the first fetch (after
// comparing its SHA-256 fingerprint) and presses "Get Messages".
TEST_F(MailClientsTest, Thunderbird) {
  struct {
    const char* name;
    const char* security;
    bool accepted;  // the certificate accepted beforehand
    bool delivered;
  } cases[] = {
      {"connection security None", "none", false, true},
      {"STARTTLS, the certificate accepted", "starttls", true, true},
      // Thunderbird refuses an unknown self-signed certificate, so mail
      // fetched with it accepted went through TLS.
      {"STARTTLS, the certificate not accepted", "starttls", false, false},
  };
  const std::string sha256 = certificate("--sha256");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Thunderbird's default deletes fetched mail from the server.
    dovecot_.clearMailbox();
    deliverMessages();
    const auto profile = dir_.path() / (std::string("thunderbird-") + c.security + (c.accepted ? "-accepted" : ""));
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (sourceDir() / "tests/pop3/thunderbird_fetch.py").string(),
                                     "--profile", profile.string(),
                                     "--port", port(),
                                     "--user", user(),
                                     "--password", "secret",
                                     "--security", c.security,
                                     "--messages", "2",
                                     "--timeout", "60"};
    if (c.accepted) argv.insert(argv.end(), {"--certificate", certificate("--file")});
    // The script ends Thunderbird within its own bound; this one is spare.
    const auto run = runCommand(argv, {}, std::chrono::seconds(90));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (c.accepted) {
      EXPECT_NE(run.out.find("accepted " + sha256 + "\n"), std::string::npos) << run.out;
    }
    const bool fetched = run.out.find("status 0x00000000\n") != std::string::npos;
    EXPECT_EQ(fetched, c.delivered) << run.out;
    const std::string box = read(profile / "Mail/127.0.0.1/Inbox");
    if (c.delivered) {
      expectDelivered(box);
      // Stored with the line ends of the system, the ham otherwise as sent.
      EXPECT_NE(box.find("\nFrom: ann@friends.example\nSubject: lunch\n\nSee you at noon.\n"), std::string::npos);
      EXPECT_NE(box.find("\nFrom: deals@shop.example\nSubject: cheap[Ostrella]\n\n" + std::string(kSpamMarker) + "\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(box.find("Subject:"), std::string::npos) << box;
    }
  }
}

}  // namespace
}  // namespace ostrella::testing
