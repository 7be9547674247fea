// The proxy's own authorisation phase: what it answers to each line a client
// sends before a valid USER command names the real user and server.
#pragma once

#include <string>
#include <string_view>

namespace ostrella::oe {

inline constexpr std::string_view kGreeting = "+OK KestProxy POP3 proxy\r\n";
inline constexpr std::string_view kQuitReply = "+OK Have a nice day!!!\r\n";
inline constexpr std::string_view kUnknownCommandReply = "-ERR Unknown AUTHORIZATION state command\r\n";
inline constexpr std::string_view kMissingUserReply = "-ERR Missing username argument\r\n";
// The user name cannot be used: RFC 3206's code for a problem with the
// credentials, so that the mail program asks the user about them.
inline constexpr std::string_view kSpaceInUserReply = "-ERR [AUTH] Cant have an username with spaces!!!!!!\r\n";
inline constexpr std::string_view kUserFormatReply =
    "-ERR [AUTH] Proxy takes username in the format user/server\r\n";
inline constexpr std::string_view kLineTooLongReply = "-ERR Line too long\r\n";
// CAPA before login: what the proxy itself supports (RFC 2449). No SASL:
// the proxy takes the real server from the USER line and cannot carry an
// AUTH exchange. STLS while the proxy has a certificate and the connection
// is still plain.
inline constexpr std::string_view kCapaReply =
    "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\n.\r\n";
inline constexpr std::string_view kCapaWithStlsReply =
    "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\nSTLS\r\n.\r\n";
inline constexpr std::string_view kStlsReply = "+OK Begin TLS negotiation\r\n";
inline constexpr std::string_view kStlsActiveReply = "-ERR Command not permitted when TLS active\r\n";

// Whether the connection to the mail program may turn to TLS.
enum class ClientTls {
  kNone,     // the proxy has no certificate: STLS is an unknown command
  kOffered,  // STLS is offered
  kActive,   // TLS is on already
};

// The longest command line the login phase reads.
inline constexpr std::size_t kLoginLineLimit = 2048;

struct LoginStep {
  enum class Action {
    kReply,          // send `reply`, read the next line
    kReplyAndClose,  // send `reply`, end the session
    kConnect,        // log in at `server` as `user`
    kStartTls,       // send `reply`, then run the TLS handshake
  };
  Action action = Action::kReply;
  std::string_view reply;
  std::string user;
  std::string server;  // the server part, still to be parsed
};

// Returns the server's refusal of a login (its answer to the user line or
// to PASS) with RFC 3206's "[AUTH]" in front of its text when it carries no
// response code: the proxy announces RESP-CODES for the server, and a
// refusal without a reason is one of the credentials. Empty when
// `statusLine` is no refusal or has a code already ("-ERR [IN-USE] ...").
std::string codedLoginRefusal(std::string_view statusLine);

// Returns the step for one command line (ending with its CR LF). A USER
// argument holding a CR, LF or NUL gets the format error.
LoginStep handleLoginLine(std::string_view line, ClientTls tls = ClientTls::kNone);

}  // namespace ostrella::oe
