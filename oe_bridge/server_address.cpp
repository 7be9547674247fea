// The server part of the proxy's user names.
#include "oe_bridge/server_address.h"

#include <charconv>

#include "platform/ascii.h"

namespace ostrella::oe {

namespace {

// At most five digits before converting, so "123456" fails on length; from_chars must use up the
// whole token, so "12x" fails; 0 passes only with allowZero, as for a listen port.
std::optional<std::uint16_t> parsePort(std::string_view text, bool allowZero) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535 || (value == 0 && !allowZero))
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "host[:rest]" or "[v6]:rest" into host and the text after its colon.
std::optional<std::pair<std::string_view, std::string_view>> splitHost(std::string_view text) {
  std::string_view host, rest;
  // A bracketed IPv6 host: "[::1]:995" gives host "::1" and rest ":995"; anything other than a
  // colon after the bracket, as in "[::1]x", is rejected.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    // Without brackets the first colon ends the host, so "::1" leaves an empty host and fails
    // below.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  // The rest loses its leading colon: "host:995:stls" returns ("host", "995:stls").
  if (!rest.empty()) rest.remove_prefix(1);  // the colon
  return std::pair{host, rest};
}

}  // namespace

std::optional<ServerAddress> parseServerAddress(std::string_view text) {
  const auto split = splitHost(text);
  if (!split) return std::nullopt;
  ServerAddress address;
  address.host = std::string(split->first);
  std::string_view rest = split->second;
  // splitHost drops the colon of "host:", leaving an empty rest, so a trailing colon is caught
  // here instead, "host:995:" included.
  if (text.ends_with(':')) return std::nullopt;
  std::optional<std::uint16_t> port;
  std::optional<ServerSecurity> suffix;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view token = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Once tls or stls has been seen, any further token fails, so "host:tls:995" is rejected.
    if (suffix) return std::nullopt;  // nothing may follow the suffix
    if (ascii::equalsIgnoreCase(token, "tls")) {
      suffix = ServerSecurity::kTls;
    } else if (ascii::equalsIgnoreCase(token, "stls")) {
      suffix = ServerSecurity::kStls;
    } else if (!port) {
      port = parsePort(token, false);
      if (!port) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (suffix) {
    address.security = *suffix;
    // ":tls" alone gives port 995 and ":stls" alone 110; with both a port and a suffix the suffix
    // decides, so "host:995:stls" stays STLS.
    address.port = port.value_or(*suffix == ServerSecurity::kTls ? 995 : 110);
  } else {
    address.port = port.value_or(110);
    // Without a suffix, port 995 alone means TLS from the first byte.
    if (address.port == 995) address.security = ServerSecurity::kTls;
  }
  return address;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  const auto split = splitHost(text);
  if (!split) return std::nullopt;
  const auto port = parsePort(split->second, true);
  if (!port) return std::nullopt;
  return ListenAddress{std::string(split->first), *port};
}

}  // namespace ostrella::oe
