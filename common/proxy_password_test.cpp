// The proxy password where no keyring answers: plain values pass, the
// marker resolves to nothing with a log line, saving falls back to the hive,
// and a bus that never answers cannot hold a caller. The keyring itself is
// tested on a private bus with GNOME Keyring (tests/gui/keyring_test.cpp).
#include "common/proxy_password.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

class ProxyPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::setProgramForTests("OstrellaProxyConfig");
    setLogSink([this](std::string_view line) { logLines_.emplace_back(line); });
  }
  void TearDown() override { setLogSink(nullptr); }

  testing::TempDir dir_;
  testing::IsolatedSettings isolated_{dir_.path()};
  // No session bus: the address names nothing, and no bus socket is in the
  // runtime folder.
  testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()};
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  std::vector<std::string> logLines_;
};

TEST_F(ProxyPasswordTest, PlainValuesPassThrough) {
  const char* cases[] = {"", "secret", "<keyring>", " <KEYRING>", "<KEYRING> ", "p\xc3\xa4ss word", "<CURRENT_USER>"};
  for (const char* stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(resolveProxyPassword(stored), stored);
  }
  EXPECT_TRUE(logLines_.empty());
}

TEST_F(ProxyPasswordTest, MarkerWithoutKeyringGivesNothingAndLogs) {
  EXPECT_EQ(resolveProxyPassword(kKeyringMarker), "");
  ASSERT_EQ(logLines_.size(), 1u);
  EXPECT_NE(logLines_[0].find("|OstrellaProxyConfig.main.resolveProxyPassword | "), std::string::npos)
      << logLines_[0];
}

TEST_F(ProxyPasswordTest, SavingWithoutKeyringKeepsThePasswordInTheHive) {
  struct {
    std::string password;
  } cases[] = {{"secret"}, {"with space"}, {"p\xc3\xa4ss"}, {"<CURRENT_USER>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto place = saveProxyPassword(c.password);
    ASSERT_TRUE(place.ok()) << place.error().message;
    EXPECT_EQ(*place, PasswordPlace::kSettings);
    EXPECT_EQ(testing::stored(settings::ProxyPass), c.password);
    EXPECT_EQ(resolveProxyPassword(testing::stored(settings::ProxyPass)), c.password);
  }
}

TEST_F(ProxyPasswordTest, AnEmptyPasswordEmptiesTheSetting) {
  testing::store(settings::ProxyPass, std::string(kKeyringMarker));
  auto place = saveProxyPassword("");
  ASSERT_TRUE(place.ok());
  EXPECT_EQ(*place, PasswordPlace::kSettings);
  EXPECT_EQ(testing::stored(settings::ProxyPass), "");
}

TEST_F(ProxyPasswordTest, TheMarkerItselfIsNotStoredAsAPlainPassword) {
  testing::store(settings::ProxyPass, "old");
  auto place = saveProxyPassword(kKeyringMarker);
  ASSERT_FALSE(place.ok());
  EXPECT_EQ(place.error().code, Error::Code::kInvalidArgument);
  EXPECT_EQ(testing::stored(settings::ProxyPass), "old");
}

TEST_F(ProxyPasswordTest, KeyringCallsFailAtOnceWithoutABus) {
  testing::ScopedEnv noAddress("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(keyring::store("x").error().code, Error::Code::kUnavailable);
  EXPECT_EQ(keyring::lookup().error().code, Error::Code::kUnavailable);
  EXPECT_EQ(keyring::clear().error().code, Error::Code::kUnavailable);
}

bool callsTimeOut() {
  keyring::Limits limits;
  limits.connect = limits.call = std::chrono::milliseconds(300);
  auto stored = keyring::store("x", limits);
  auto found = keyring::lookup(limits);
  return !stored && stored.error().code == Error::Code::kTimeout && !found;
}

// A bus that accepts connections and never says a word: the call must come
// back by its limits. Run in a child process, so a connection left behind
// cannot touch other tests.
TEST(ProxyPasswordDeathTest, ASilentBusCannotHoldTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string path = (dir / "silent-bus").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  EXPECT_EXIT(std::_Exit(callsTimeOut() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  ::close(fd);
}

}  // namespace
}  // namespace ostrella
