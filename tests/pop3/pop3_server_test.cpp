// The Dovecot fixture itself: what other tests lean on.
#include "tests/support/pop3_server.h"

#include <gtest/gtest.h>

namespace ostrella::testing {
namespace {

// Runs curl quietly with a 20-second cap, so a server that hangs fails the case instead of
// stalling the test. "-sS" still lets errors reach stderr. The caller's arguments follow the fixed
// ones, with the URL last.
CommandResult curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runCommand(argv);
}

TEST(Pop3ServerTest, ServesDeliveredMessagesInOrderOverPlainAndTls) {
  // One account, and both TLS and IPv6 listeners, so every case below has a port to reach.
  Pop3Server server({.accounts = {{"alice", "secret"}}, .tls = true, .ipv6 = true});
  server.deliver("Subject: one\r\n\r\nfirst\r\n");
  server.deliver("Subject: two\r\n\r\nsecond\r\n");
  const std::string plain = "pop3://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Each case is a curl argument list plus the exact bytes curl must print. The fourth case forces
  // STLS on the plain port with --ssl-reqd.
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-u", "alice:secret", plain + "1"}, "Subject: one\r\n\r\nfirst\r\n"},
      {{"-u", "alice:secret", plain + "2"}, "Subject: two\r\n\r\nsecond\r\n"},
      {{"-u", "alice:secret", "--cacert", server.caFile().string(),
        "pop3s://localhost:" + std::to_string(server.tlsPort()) + "/2"},
       "Subject: two\r\n\r\nsecond\r\n"},
      {{"-u", "alice:secret", "--ssl-reqd", "--cacert", server.caFile().string(),
        "pop3://127.0.0.1:" + std::to_string(server.port()) + "/1"},
       "Subject: one\r\n\r\nfirst\r\n"},
      {{"-u", "alice:secret", "pop3://[::1]:" + std::to_string(server.port()) + "/1"},
       "Subject: one\r\n\r\nfirst\r\n"},
  };
  for (const auto& c : cases) {
    // The URL names the failing case.
    SCOPED_TRACE(c.args.back());
    const auto r = curl(c.args);
    // On failure, prints curl's stderr followed by the server's log.
    EXPECT_EQ(r.status, 0) << r.err << server.logText();
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace ostrella::testing
