// The user name's server part and the listen address.
#include "oe_bridge/server_address.h"

#include <gtest/gtest.h>

namespace ostrella::oe {
namespace {

// Each case pairs an input with the parse it should give, nullopt for a rejection; the defaulted
// == of ServerAddress compares host, port and security at once.
TEST(ServerAddressTest, ParsesTheGrammar) {
  using S = ServerSecurity;
  struct {
    std::string_view text;
    std::optional<ServerAddress> want;
  } cases[] = {
      {"mail.example.org", ServerAddress{"mail.example.org", 110, S::kPlain}},
      {"mail.example.org:1110", ServerAddress{"mail.example.org", 1110, S::kPlain}},
      {"mail.example.org:995", ServerAddress{"mail.example.org", 995, S::kTls}},
      {"mail.example.org:tls", ServerAddress{"mail.example.org", 995, S::kTls}},
      {"mail.example.org:TLS", ServerAddress{"mail.example.org", 995, S::kTls}},
      {"mail.example.org:stls", ServerAddress{"mail.example.org", 110, S::kStls}},
      {"mail.example.org:2995:tls", ServerAddress{"mail.example.org", 2995, S::kTls}},
      {"mail.example.org:995:stls", ServerAddress{"mail.example.org", 995, S::kStls}},
      {"127.0.0.1:110", ServerAddress{"127.0.0.1", 110, S::kPlain}},
      {"[::1]", ServerAddress{"::1", 110, S::kPlain}},
      {"[::1]:1995:tls", ServerAddress{"::1", 1995, S::kTls}},
      {"b/c", ServerAddress{"b/c", 110, S::kPlain}},  // resolves to nothing later, as designed
      {"", std::nullopt},
      {":110", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:12x", std::nullopt},
      {"host:ssl", std::nullopt},
      {"host:tls:995", std::nullopt},
      {"host:1:2", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case table has no names, so the input text is attached to any failure message instead.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseServerAddress(c.text), c.want);
  }
}

// The listen form needs a port, takes 0 (the system then picks a free port) and accepts a
// bracketed IPv6 host.
TEST(ListenAddressTest, WantsAddressAndPort) {
  struct {
    std::string_view text;
    bool ok;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:3110", true, "127.0.0.1", 3110}, {"[::1]:0", true, "::1", 0}, {"127.0.0.1", false, "", 0},
      {"127.0.0.1:x", false, "", 0},               {":3110", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseListenAddress(c.text);
    // The assertion ends this case before the fields of an absent result are read.
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

}  // namespace
}  // namespace ostrella::oe
