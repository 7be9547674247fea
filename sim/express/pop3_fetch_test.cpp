// Fetching from a real POP3 server (Dovecot): bytes kept exactly, messages
// deleted once stored, and failures that say what went wrong.
#include "sim/express/pop3_fetch.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/memory_registry.h"
#include "tests/support/pop3_server.h"
#include "tests/support/silent_server.h"
#include "tests/support/test_env.h"

namespace ostrella::sim {
namespace {

// Lines beginning with "." (stuffed on the wire), 8-bit bytes, a NUL and a
// bare CR inside lines. (A bare LF is the server's to turn into CR LF.)
constexpr char kAwkwardBytes[] =
    "From: Fran\xc3\xa7oise <f@example.org>\r\n"
    "Subject: caf\xc3\xa9 \xff\xfe\r\n"
    "\r\n"
    "..\r\n"
    ".\r\n"
    "...and more\r\n"
    "\x80\x81\x00 binary\r\n"
    "a bare\rCR\r\n"
    ". \r\n";
// Subtracting one drops only the literal's final NUL, so the NUL inside the bytes stays. Building
// from the pointer alone would stop the string there.
const std::string kAwkward(kAwkwardBytes, sizeof kAwkwardBytes - 1);

// Each test gets an in-memory settings store in place of the previous one, and the destructor
// restores it along with clearing the passwords that account() set. The message store is opened in
// a fresh temporary directory.
class Pop3FetchTest : public ::testing::Test {
 protected:
  Pop3FetchTest() {
    previous_ = useSettingsStore(std::make_shared<MemoryRegistry>());
    auto store = ExpressStore::open(dir_ / "store");
    if (!store) throw std::runtime_error(store.error().message);
    store_ = std::move(*store);
  }
  ~Pop3FetchTest() override {
    clearAccountPasswords();
    useSettingsStore(previous_);
  }

  // Sets the password for the account key on every call. A later call with another password is
  // what the wrong-password test's retry depends on.
  Pop3Account account(std::uint16_t port, std::string password = "secret") {
    Pop3Account a;
    a.key = "Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001";
    a.name = "00000001";
    a.server = "127.0.0.1";
    a.port = port;
    a.user = "alice";
    setAccountPassword(a.key, password);
    return a;
  }
  std::vector<std::string> inbox() const {
    std::vector<std::string> out;
    for (const auto& m : store_->messages(store_->inbox())) out.push_back(*store_->messageBytes(m.id));
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<Registry> previous_;
  std::unique_ptr<ExpressStore> store_;
};

TEST_F(Pop3FetchTest, MessagesArriveByteForByteInOrderAndLeaveTheServer) {
  testing::Pop3Server server;
  // The middle message carries the stuffed dots, a NUL and a bare CR. Comparing the Inbox with
  // sent checks order and every byte in one step.
  const std::vector<std::string> sent = {"Subject: first\r\n\r\none\r\n", kAwkward, "Subject: third\r\n\r\n.\r\n"};
  for (const auto& m : sent) server.deliver(m);

  auto got = fetchAccount(account(server.port()), *store_, {});
  ASSERT_TRUE(got) << got.error().message << "\n" << server.logText();
  EXPECT_EQ(got->delivered.size(), 3u);
  EXPECT_EQ(got->movedByRules, 0u);
  EXPECT_EQ(inbox(), sent);

  // Deleted on the server: a second fetch brings nothing.
  auto again = fetchAccount(account(server.port()), *store_, {});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->delivered.empty());
  EXPECT_EQ(inbox().size(), 3u);
}

// The error must quote the server's "-ERR" reply after "host:port refused the login", and must not
// contain the password. Nothing is stored, and the message is still there for the retry with the
// right password.
TEST_F(Pop3FetchTest, WrongPasswordNamesTheServersAnswerAndKeepsTheMail) {
  testing::Pop3Server server;
  server.deliver("Subject: kept\r\n\r\nkept\r\n");
  auto got = fetchAccount(account(server.port(), "wrong"), *store_, {});
  ASSERT_FALSE(got);
  const std::string& why = got.error().message;
  EXPECT_NE(why.find("127.0.0.1:" + std::to_string(server.port()) + " refused the login: -ERR"), std::string::npos)
      << why;
  EXPECT_EQ(why.find("wrong"), std::string::npos) << "the password must not show: " << why;
  EXPECT_TRUE(inbox().empty());

  auto retry = fetchAccount(account(server.port()), *store_, {});
  ASSERT_TRUE(retry) << retry.error().message;
  EXPECT_EQ(inbox(), std::vector<std::string>{"Subject: kept\r\n\r\nkept\r\n"});
}

// The closed port refuses the connection at once, which gives kUnavailable. The silent server
// accepts but never greets, so reading its greeting hits the 200 ms reply timeout and gives
// kTimeout, well inside the 2000 ms connect limit.
TEST_F(Pop3FetchTest, UnreachableAndSilentServersFailWithinTheirTimeOuts) {
  testing::SilentServer silent;
  const std::uint16_t closed = testing::freeLoopbackPort();
  FetchOptions shortWaits;
  shortWaits.connectTimeout = std::chrono::milliseconds(2000);
  shortWaits.replyTimeout = std::chrono::milliseconds(200);
  struct {
    const char* what;
    std::uint16_t port;
    Error::Code code;
    std::string says;
  } cases[] = {
      {"nobody listens", closed, Error::Code::kUnavailable, "cannot connect to 127.0.0.1:" + std::to_string(closed)},
      {"never greets", silent.port(), Error::Code::kTimeout,
       "no answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = fetchAccount(account(c.port), *store_, {}, shortWaits);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << got.error().message;
  }
}

// Delivery fails only on the second call. The error must name message 2. The second run finds only
// message two, so message one was deleted by the QUIT sent after the failure, and message two was
// kept.
TEST_F(Pop3FetchTest, AMessageThatCannotBeStoredStaysOnTheServer) {
  testing::Pop3Server server;
  server.deliver("Subject: one\r\n\r\n1\r\n");
  server.deliver("Subject: two\r\n\r\n2\r\n");
  Pop3Login login{"127.0.0.1", server.port(), "alice", "secret"};
  int calls = 0;
  auto got = retrieveAll(login, [&](std::string_view) -> Status {
    return ++calls == 2 ? Status(makeError("disk full")) : Status();
  });
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("message 2 from 127.0.0.1:" + std::to_string(server.port()) +
                                     " could not be stored: disk full"),
            std::string::npos)
      << got.error().message;

  std::vector<std::string> left;
  auto rest = retrieveAll(login, [&](std::string_view m) -> Status {
    left.emplace_back(m);
    return {};
  });
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(left, std::vector<std::string>{"Subject: two\r\n\r\n2\r\n"});
}

}  // namespace
}  // namespace ostrella::sim
