// Ways past the filter, closed: every spelling of the subject field, NUL
// bytes, messages without a subject, fragments of the safe and blocked
// lists, and line breaks smuggled into the USER name. Dovecot serves, the
// real proxy relays, the real engine judges in this process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/registry_layout.h"
#include "common/settings.h"
#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "oe_engine/classes.h"
#include "platform/automation.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/gateway_server.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {
namespace {

using namespace std::string_literals;

// A message with the given header fields (each ending in CR LF) and body;
// nothing in it for the reporting service (no address in the header, no
// domain in the body), so only the lists decide.
std::string mail(const std::string& from, const std::string& fields, const std::string& body = "Hello there\r\n") {
  return "From: " + from + "\r\nTo: me@example.org\r\n" + fields + "\r\n" + body;
}

class ProxyBypassTest : public ::testing::Test {
 protected:
  ProxyBypassTest() {
    // The engine starts the spam alert from the program folder: a stub.
    std::filesystem::create_directories(dir_ / "programs");
    std::ofstream(dir_ / "programs" / "OstrellaSpamAlert") << "#!/bin/sh\nexit 0\n";
    ::chmod((dir_ / "programs" / "OstrellaSpamAlert").c_str(), 0700);
    oe::registerInProcessClasses();
  }
  ~ProxyBypassTest() override { automation::unregisterClass(oe::kUtilityOEProgId); }

  std::unique_ptr<Pop3Client> session(bool viaProxy) {
    auto client = std::make_unique<Pop3Client>(viaProxy ? proxy_->port() : dovecot_.port());
    client->readLine();
    const std::string port = std::to_string(dovecot_.port());
    EXPECT_TRUE(client->login(viaProxy ? "alice/127.0.0.1:" + port : "alice", "secret"));
    return client;
  }
  static std::string retrieve(Pop3Client& client, std::size_t n) {
    const auto status = client.command("RETR " + std::to_string(n));
    EXPECT_TRUE(status.starts_with("+OK")) << status;
    return client.readBody();
  }

  TempDir dir_;
  IsolatedSettings settings_{dir_.path()};
  ProxyFreeEnvironment noProxy_;
  ScopedEnv programs_{"OSTRELLA_PROGRAM_DIR", (dir_ / "programs").string()};
  GatewayServer gateway_;
  ScopedEnv service_{"OSTRELLA_GATEWAY", gateway_.wsdlUrl()};
  Pop3Server dovecot_;
  // The lists change between the messages of one session: each message is
  // judged when the client asks for it (read-ahead would judge the next
  // ones with the lists as they stood a message earlier).
  std::unique_ptr<oe::Pop3Proxy> proxy_ = startProxy(withoutReadAhead());
};

TEST_F(ProxyBypassTest, EverySubjectSpellingAndEveryListFragmentIsJudgedAsMailProgramsSeeIt) {
  const std::string spammer = "spammer@bad.example";
  struct {
    std::string name;
    std::string whiteList, blackList, safeSendersOnly;
    std::string message;
    std::string want;  // what the mail program gets
  } cases[] = {
      // The subject field in every spelling a mail program shows as the
      // subject; the sender is blocked, so each is spam.
      {"Subject:", "", spammer, "", mail(spammer, "Subject: Deals\r\n"), mail(spammer, "Subject: Deals[Ostrella]\r\n")},
      {"subject:", "", spammer, "", mail(spammer, "subject: Deals\r\n"), mail(spammer, "subject: Deals[Ostrella]\r\n")},
      {"SUBJECT:", "", spammer, "", mail(spammer, "SUBJECT: Deals\r\n"), mail(spammer, "SUBJECT: Deals[Ostrella]\r\n")},
      {"SubJect:", "", spammer, "", mail(spammer, "SubJect: Deals\r\n"), mail(spammer, "SubJect: Deals[Ostrella]\r\n")},
      {"Subject :", "", spammer, "", mail(spammer, "Subject : Deals\r\n"),
       mail(spammer, "Subject : Deals[Ostrella]\r\n")},
      {"Subject<TAB>:", "", spammer, "", mail(spammer, "Subject\t: Deals\r\n"),
       mail(spammer, "Subject\t: Deals[Ostrella]\r\n")},
      {"NUL in the header", "", spammer, "", mail(spammer, "X-Junk: a\0b\r\nsubject: De\0als\r\n"s),
       mail(spammer, "X-Junk: a\0b\r\nsubject: De\0als[Ostrella]\r\n"s)},
      {"NUL in the body", "", spammer, "", mail(spammer, "Subject: Deals\r\n", "a NUL \0 here\r\n"s),
       mail(spammer, "Subject: Deals[Ostrella]\r\n", "a NUL \0 here\r\n"s)},
      {"folded subject: its first line is tagged", "", spammer, "", mail(spammer, "Subject: Great\r\n deals\r\n"),
       mail(spammer, "Subject: Great[Ostrella]\r\n deals\r\n")},
      // Without a subject field spam gets one as the header's last line; a
      // "Subject:" in the body is never the one tagged.
      {"no subject field, spam", "", spammer, "", mail(spammer, "", "Fwd:\r\nSubject: forwarded\r\n"),
       mail(spammer, "Subject: [Ostrella]\r\n", "Fwd:\r\nSubject: forwarded\r\n")},
      {"no subject field, good", "", spammer, "", mail("ann@friends.example", "", "Subject: forwarded\r\n"),
       mail("ann@friends.example", "", "Subject: forwarded\r\n")},
      {"subject: from a good sender", "", spammer, "", mail("ann@friends.example", "subject: Lunch\r\n"),
       mail("ann@friends.example", "subject: Lunch\r\n")},
      // Safe senders only: a fragment of the safe list's text is no entry.
      {"safe list: sender \"o\"", "friend@example.org", "", "True", mail("o", "Subject: Hi\r\n"),
       mail("o", "Subject: Hi[Ostrella]\r\n")},
      {"safe list: sender \"@\"", "friend@example.org", "", "True", mail("@", "Subject: Hi\r\n"),
       mail("@", "Subject: Hi[Ostrella]\r\n")},
      {"safe list: sender \"e.org\"", "friend@example.org", "", "True", mail("e.org", "Subject: Hi\r\n"),
       mail("e.org", "Subject: Hi[Ostrella]\r\n")},
      {"safe list: an empty entry accepts nobody", "friend@example.org^^", "", "True",
       mail("stranger@else.example", "Subject: Hi\r\n"), mail("stranger@else.example", "Subject: Hi[Ostrella]\r\n")},
      {"safe list: the entry's own address", "friend@example.org", "", "True",
       mail("Friend <friend@example.org>", "Subject: Hi\r\n"), mail("Friend <friend@example.org>", "Subject: Hi\r\n")},
      {"safe list: a domain entry accepts its addresses", "example.org", "", "True",
       mail("x@example.org", "Subject: Hi\r\n"), mail("x@example.org", "Subject: Hi\r\n")},
      // Blocked list: whole addresses, any letter case.
      {"blocked list: a fragment of an entry", "", "boss@company.example", "", mail("ss@company.example", "Subject: Hi\r\n"),
       mail("ss@company.example", "Subject: Hi\r\n")},
      {"blocked list: the entry in other letters", "", "boss@company.example", "",
       mail("BOSS@Company.Example", "Subject: Hi\r\n"), mail("BOSS@Company.Example", "Subject: Hi[Ostrella]\r\n")},
  };
  for (const auto& c : cases) dovecot_.deliver(c.message);
  auto direct = session(false);
  auto proxied = session(true);
  unsigned spam = 0;
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    testing::store(settings::WhiteList, c.whiteList);
    testing::store(settings::BlackList, c.blackList);
    testing::store(settings::SafeSendersOnly, c.safeSendersOnly);
    ASSERT_EQ(retrieve(*direct, n), oe::stuffMessage(c.message));  // the server keeps every byte
    EXPECT_EQ(retrieve(*proxied, n), oe::stuffMessage(c.want));
    if (c.want != c.message) ++spam;
  }
  EXPECT_TRUE(proxied->command("QUIT").starts_with("+OK"));
  // Every message was judged, whatever its header held.
  EXPECT_EQ(testing::storedDword(settings::MessagesProcessed), n);
  EXPECT_EQ(testing::storedDword(settings::SpamFound), spam);
}

TEST_F(ProxyBypassTest, ALineBreakOrNulInTheUserNameNeverReachesTheServer) {
  const std::string server = "/127.0.0.1:" + std::to_string(dovecot_.port());
  struct {
    std::string name;
    std::string user;
  } cases[] = {
      {"LF", "alice\nNOOP"},
      {"CR", "alice\rNOOP"},
      {"NUL", "alice\0NOOP"s},
      {"LF in the server part", "alice/127.0.0.1\nNOOP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pop3Client client(proxy_->port());
    EXPECT_EQ(client.readLine(), oe::kGreeting);
    ASSERT_TRUE(client.send("USER " + c.user + (c.user.find('/') == std::string::npos ? server : "") + "\r\n"));
    EXPECT_EQ(client.readLine(), oe::kUserFormatReply);
    EXPECT_TRUE(client.closedByPeer());
  }
}

}  // namespace
}  // namespace ostrella::testing
