// Where the proxy listens and where a client's session goes: the server
// part of the user name ("server", "server:port", a ":tls" or ":stls"
// suffix, "[::1]" style addresses) and the listen address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/suite.h"

namespace ostrella::oe {

enum class ServerSecurity {
  kPlain,  // POP3 in the clear (the designed behaviour)
  kTls,    // POP3 over TLS from the first byte
  kStls,   // plain connection upgraded with STLS before the user line
};

struct ServerAddress {
  std::string host;  // name or address, without brackets
  std::uint16_t port = 110;
  ServerSecurity security = ServerSecurity::kPlain;
  bool operator==(const ServerAddress&) const = default;
};

// Parses the server part of a "user/server" name: "host", "host:port",
// "host:tls", "host:port:stls", "[v6addr]:port"... A port of 995 without a
// suffix means TLS; ":tls" alone means port 995, ":stls" alone port 110.
// Returns nullopt for an empty host, a bad port or an unknown suffix.
std::optional<ServerAddress> parseServerAddress(std::string_view text);

struct ListenAddress {
  std::string host{suite::kProxyHost};
  std::uint16_t port = suite::kProxyPort;
};

// Parses "address:port" ("127.0.0.1:3110", "[::1]:0"); nullopt when
// malformed.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace ostrella::oe
