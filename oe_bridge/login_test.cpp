// The login phase's answer to each line.
#include "oe_bridge/login.h"

#include <gtest/gtest.h>

namespace ostrella::oe {
namespace {

// Each line goes through handleLoginLine with the default ClientTls::kNone. The argument is cut
// from the first 100 characters: "USER " plus 100 'a's leaves no CR LF in that head, so the name
// counts as missing. "USER a/b\r\r\n" keeps "a/b\r" before its first CR LF, and that lone CR
// brings the format error.
TEST(LoginTest, AnswersEachLine) {
  using A = LoginStep::Action;
  struct {
    std::string line;
    A action;
    std::string_view reply;
    // Left empty for every action but kConnect, since only that step fills user and server.
    std::string user, server;
  } cases[] = {
      {"QUIT\r\n", A::kReplyAndClose, kQuitReply, "", ""},
      {"Quit now\r\n", A::kReplyAndClose, kQuitReply, "", ""},
      {"QUITE\r\n", A::kReply, kUnknownCommandReply, "", ""},
      {"NOOP\r\n", A::kReply, kUnknownCommandReply, "", ""},
      {"CAPA\r\n", A::kReply, kCapaReply, "", ""},
      {"capa\r\n", A::kReply, kCapaReply, "", ""},
      {"CAPAX\r\n", A::kReply, kUnknownCommandReply, "", ""},
      {"TOP 1 1\r\n", A::kReply, kUnknownCommandReply, "", ""},
      {"USER\r\n", A::kReply, kMissingUserReply, "", ""},
      {"USER \r\n", A::kReply, kMissingUserReply, "", ""},
      {"USER " + std::string(100, 'a') + "/b\r\n", A::kReply, kMissingUserReply, "", ""},
      {"USER  a/b\r\n", A::kReply, kSpaceInUserReply, "", ""},
      {"USER a/b c\r\n", A::kReply, kSpaceInUserReply, "", ""},
      {"USER ab\r\n", A::kReplyAndClose, kUserFormatReply, "", ""},
      {"USER /b\r\n", A::kReplyAndClose, kUserFormatReply, "", ""},
      {"USER a/\r\n", A::kReplyAndClose, kUserFormatReply, "", ""},
      {"USER a/b\r\n", A::kConnect, "", "a", "b"},
      // A CR, LF or NUL in the name would reach the server's "user" line.
      {"USER a\nPASS x/b\r\n", A::kReplyAndClose, kUserFormatReply, "", ""},
      {"USER a\rDELE 1/b\r\n", A::kReplyAndClose, kUserFormatReply, "", ""},
      {"USER a/b\r\r\n", A::kReplyAndClose, kUserFormatReply, "", ""},
      {"USER a/b\nQUIT\r\n", A::kReplyAndClose, kUserFormatReply, "", ""},
      {std::string("USER a\0x/b\r\n", 12), A::kReplyAndClose, kUserFormatReply, "", ""},
      {std::string("USER a/b\0\r\n", 11), A::kReplyAndClose, kUserFormatReply, "", ""},
      {"user a/b/c\r\n", A::kConnect, "", "a", "b/c"},
      {"uSeR joe@example.org/[::1]:995\r\n", A::kConnect, "", "joe@example.org", "[::1]:995"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto step = handleLoginLine(c.line);
    // "QUITE" and "CAPAX" have no space or line end as their fifth character, so they carry no
    // command word and fall to the unknown-command reply.
    EXPECT_EQ(step.action, c.action);
    // kConnect steps carry no reply, so an empty expected view matches them.
    EXPECT_EQ(step.reply, c.reply);
    EXPECT_EQ(step.user, c.user);
    EXPECT_EQ(step.server, c.server);
  }
}

// The same line gets a different answer for each ClientTls state, so every case passes its state
// in.
TEST(LoginTest, OffersStlsOnlyWhileItCanBeUsed) {
  using A = LoginStep::Action;
  struct {
    ClientTls tls;
    std::string line;
    A action;
    std::string_view reply;
  } cases[] = {
      // Without a certificate STLS is as unknown as the design has it.
      {ClientTls::kNone, "CAPA\r\n", A::kReply, kCapaReply},
      {ClientTls::kNone, "STLS\r\n", A::kReply, kUnknownCommandReply},
      {ClientTls::kOffered, "CAPA\r\n", A::kReply, kCapaWithStlsReply},
      {ClientTls::kOffered, "stls\r\n", A::kStartTls, kStlsReply},
      {ClientTls::kOffered, "STLSX\r\n", A::kReply, kUnknownCommandReply},
      // Once on, TLS is not offered again (RFC 2595).
      {ClientTls::kActive, "CAPA\r\n", A::kReply, kCapaReply},
      {ClientTls::kActive, "STLS\r\n", A::kReply, kStlsActiveReply},
  };
  for (const auto& c : cases) {
    // The state is added to the trace because the same line appears under several states.
    SCOPED_TRACE(c.line + std::to_string(static_cast<int>(c.tls)));
    const auto step = handleLoginLine(c.line, c.tls);
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.reply, c.reply);
  }
  // STLS must stand as a whole line of the list, between two CR LFs.
  EXPECT_NE(kCapaWithStlsReply.find("\r\nSTLS\r\n"), std::string_view::npos);
  EXPECT_EQ(kCapaReply.find("STLS"), std::string_view::npos);
}

// An empty want means codedLoginRefusal leaves the line alone: it is no "-ERR" word, or it has a
// code already. "-ERR \r\n" loses one space, which leaves "\r\n", so the default text goes in
// front of that CR LF. "-ERRATIC" fails because its fifth character is neither a space nor a line
// end.
TEST(LoginTest, ARefusedLoginCarriesAResponseCode) {
  struct {
    std::string line, want;
  } cases[] = {
      {"-ERR invalid password\r\n", "-ERR [AUTH] invalid password\r\n"},
      {"-ERR\r\n", "-ERR [AUTH] login refused by the server\r\n"},
      {"-ERR \r\n", "-ERR [AUTH] login refused by the server\r\n"},
      // The server's own code stays: a locked maildrop is no wrong password.
      {"-ERR [IN-USE] maildrop locked\r\n", ""},
      {"-ERR [AUTH] Authentication failed.\r\n", ""},
      {"+OK Logged in.\r\n", ""},
      {"+OK\r\n", ""},
      {"-ERRATIC\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(codedLoginRefusal(c.line), c.want);
  }
}

}  // namespace
}  // namespace ostrella::oe
