// The proxy's authorisation phase.
#include "oe_bridge/login.h"

#include "platform/ascii.h"

namespace ostrella::oe {

namespace {

// The command word: the first four characters when the fifth is a space or
// a line end, otherwise none, so "USERX" is no USER.
std::string commandWord(std::string_view line) {
  if (line.size() < 5) return {};
  const char fifth = line[4];
  if (fifth != ' ' && fifth != '\r' && fifth != '\n') return {};
  return ascii::upper(line.substr(0, 4));
}

}  // namespace

std::string codedLoginRefusal(std::string_view statusLine) {
  if (statusLine.size() < 4 || !ascii::equalsIgnoreCase(statusLine.substr(0, 4), "-ERR")) return {};
  if (statusLine.size() > 4 && statusLine[4] != ' ' && statusLine[4] != '\r' && statusLine[4] != '\n') return {};
  std::string_view text = statusLine.substr(4);
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.starts_with('[')) return {};
  if (text.starts_with("\r\n") || text.starts_with('\n') || text.empty())
    return "-ERR [AUTH] login refused by the server" + std::string(text.empty() ? "\r\n" : text);
  return "-ERR [AUTH] " + std::string(text);
}

LoginStep handleLoginLine(std::string_view line, ClientTls tls) {
  using Action = LoginStep::Action;
  const std::string command = commandWord(line);
  if (command == "QUIT") return {Action::kReplyAndClose, kQuitReply, {}, {}};
  // Mail programs ask before they log in, and give up on an error.
  if (command == "CAPA") return {Action::kReply, tls == ClientTls::kOffered ? kCapaWithStlsReply : kCapaReply, {}, {}};
  if (command == "STLS" && tls == ClientTls::kOffered) return {Action::kStartTls, kStlsReply, {}, {}};
  if (command == "STLS" && tls == ClientTls::kActive) return {Action::kReply, kStlsActiveReply, {}, {}};
  if (command != "USER") return {Action::kReply, kUnknownCommandReply, {}, {}};

  // The argument is what follows the first space within the first 100
  // characters, up to its CR LF; without a CR LF there it counts as missing.
  const std::string_view head = line.substr(0, 100);
  std::string_view argument;
  if (const auto space = head.find(' '); space != std::string_view::npos) {
    argument = head.substr(space + 1);
    const auto crlf = argument.find("\r\n");
    argument = crlf == std::string_view::npos ? std::string_view() : argument.substr(0, crlf);
  }
  if (argument.empty()) return {Action::kReply, kMissingUserReply, {}, {}};
  // The user part goes to the server inside a "user" line: a lone CR or LF
  // would end that line early and smuggle a command of the client's in
  // after it, and a NUL cuts a name short at the other end.
  if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return {Action::kReplyAndClose, kUserFormatReply, {}, {}};
  if (argument.find(' ') != std::string_view::npos) return {Action::kReply, kSpaceInUserReply, {}, {}};
  const auto slash = argument.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == argument.size())
    return {Action::kReplyAndClose, kUserFormatReply, {}, {}};
  return {Action::kConnect, {}, std::string(argument.substr(0, slash)), std::string(argument.substr(slash + 1))};
}

}  // namespace ostrella::oe
