// A real POP3 server for tests: Dovecot started from a generated
// configuration in a private folder, listening on loopback at a free port,
// with its own password file and one Maildir per user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_env.h"

namespace ostrella::testing {

// Returns a TCP port that was free on 127.0.0.1 a moment ago.
std::uint16_t freeLoopbackPort();

struct Pop3Account {
  std::string user;
  std::string password;
};

struct Pop3ServerOptions {
  std::vector<Pop3Account> accounts{{"alice", "secret"}};
  // Also serve POP3 over TLS (a second port) and STLS on the plain port,
  // with a server certificate for "localhost", 127.0.0.1 and ::1 signed by a
  // CA made for this server (see caFile()).
  bool tls = false;
  // Also listen on ::1 (same port numbers).
  bool ipv6 = false;
};

// Attention: the first start of Dovecot on a machine takes about a second;
// a failed login costs the client about two seconds (Dovecot's own delay).
class Pop3Server {
 public:
  // Starts the server and waits until it greets; throws std::runtime_error
  // (with the end of Dovecot's log) when it does not come up.
  explicit Pop3Server(Pop3ServerOptions options = {});
  ~Pop3Server();
  Pop3Server(const Pop3Server&) = delete;
  Pop3Server& operator=(const Pop3Server&) = delete;

  // The plain POP3 port on 127.0.0.1.
  std::uint16_t port() const { return port_; }
  // The POP3-over-TLS port, 0 without the tls option.
  std::uint16_t tlsPort() const { return tlsPort_; }
  // The PEM file of the CA that signed the server certificate ("" without
  // tls): point SSL_CERT_FILE (or curl's --cacert) at it.
  std::filesystem::path caFile() const;
  const Pop3Account& account(std::size_t index = 0) const { return options_.accounts.at(index); }

  // Puts `message` (bytes exactly as given) into the user's Maildir as a new
  // message; messages are listed in the order they were delivered. Returns
  // the message file's path.
  std::filesystem::path deliver(std::string_view message, std::string_view user = "alice");
  // Removes every message of the user's Maildir.
  void clearMailbox(std::string_view user = "alice");
  // Dovecot's log text (for failure messages).
  std::string logText() const;
  // The user's Maildir, and the server's configuration (for Dovecot's own
  // delivery agent, dovecot-lda -c).
  std::filesystem::path maildir(std::string_view user) const;
  std::filesystem::path configFile() const { return dir_ / "dovecot.conf"; }

 private:
  void writeConfig();
  void makeCertificates();
  bool tryStart();

  Pop3ServerOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  unsigned mailUid_ = 0, mailGid_ = 0;
  unsigned delivered_ = 0;
  std::unique_ptr<ChildProcess> dovecot_;
};

}  // namespace ostrella::testing
