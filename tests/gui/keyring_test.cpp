// The proxy password in a real keyring: GNOME Keyring on a private session
// bus (with_keyring.sh). Apply's path (saveProxyPassword) and every
// reader's path (resolveProxyPassword) meet in the keyring, and the hive
// never holds the password.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/proxy_password.h"
#include "common/settings.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs only under with_keyring.sh, which sets OSTRELLA_TEST_KEYRING. The program name set here
    // is the prefix that the log line checked in the last test must carry. Clearing first means
    // each test starts with no keyring item.
    if (!std::getenv("OSTRELLA_TEST_KEYRING")) GTEST_SKIP() << "needs with_keyring.sh";
    internal::setProgramForTests("OstrellaProxyConfig");
    ASSERT_TRUE(keyring::clear().ok());
  }

  // Reads the raw bytes of the hive file, so a test can search for a password anywhere in it and
  // not only through the settings API.
  std::string hiveBytes() const {
    std::ifstream in(dir_ / "hive.db", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // What another client of the Secret Service sees.
  static std::string secretToolLookup() {
    return testing::runCommand({"/usr/bin/secret-tool", "lookup", "setting", "ProxyPass"}).out;
  }

  // dir_ is declared before isolated_, so it is built first and its path is ready for isolated_.
  testing::TempDir dir_;
  testing::IsolatedSettings isolated_{dir_.path()};
};

// The passwords cover plain ASCII, a space, non-ASCII UTF-8 bytes, the marker text itself and a
// long value of 1003 characters.
const std::string kPasswords[] = {"secret", "with space", "p\xc3\xa4ss\xe2\x82\xac", std::string(kKeyringMarker),
                                  std::string(1000, 'x') + "end"};

TEST_F(KeyringTest, StoresLooksUpReplacesAndClears) {
  for (const std::string& password : kPasswords) {
    // Only the first 20 characters go into the trace, so the long entry does not flood failure
    // output.
    SCOPED_TRACE(password.substr(0, 20));
    // Each store replaces the previous item, so lookup and secret-tool must both see the newest
    // password.
    ASSERT_TRUE(keyring::store(password).ok());
    auto found = keyring::lookup();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(*found, password);
    EXPECT_EQ(secretToolLookup(), password);
  }
  ASSERT_TRUE(keyring::clear().ok());
  auto gone = keyring::lookup();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, Error::Code::kNotFound);
  EXPECT_TRUE(keyring::clear().ok());  // nothing left to clear is fine
}

TEST_F(KeyringTest, SavedPasswordIsInTheKeyringAndOnlyTheMarkerInTheHive) {
  for (const std::string& password : kPasswords) {
    SCOPED_TRACE(password.substr(0, 20));
    auto place = saveProxyPassword(password);
    ASSERT_TRUE(place.ok()) << place.error().message;
    EXPECT_EQ(*place, PasswordPlace::kKeyring);
    EXPECT_EQ(testing::stored(settings::ProxyPass), kKeyringMarker);
    EXPECT_EQ(resolveProxyPassword(testing::stored(settings::ProxyPass)), password);
    // The hive holds the marker text by design, so the search is skipped when the password equals
    // the marker.
    if (password != kKeyringMarker) {
      EXPECT_EQ(hiveBytes().find(password), std::string::npos);
    }
  }
}

TEST_F(KeyringTest, AnEmptyPasswordRemovesTheKeyringCopy) {
  ASSERT_TRUE(saveProxyPassword("secret").ok());
  auto place = saveProxyPassword("");
  ASSERT_TRUE(place.ok());
  EXPECT_EQ(testing::stored(settings::ProxyPass), "");
  EXPECT_EQ(keyring::lookup().error().code, Error::Code::kNotFound);
}

TEST_F(KeyringTest, APlainPasswordOfAnOlderVersionIsStillRead) {
  ASSERT_TRUE(keyring::store("from the keyring").ok());
  testing::store(settings::ProxyPass, "plain");
  // A hive value other than the marker is returned as it stands, even though a keyring item
  // exists.
  EXPECT_EQ(resolveProxyPassword(testing::stored(settings::ProxyPass)), "plain");
}

TEST_F(KeyringTest, AMarkerWithoutAKeyringItemGivesNothingAndOneLogLine) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(resolveProxyPassword(kKeyringMarker), "");
  // The sink captures the local vector by reference, so it is removed before the asserts can end
  // the test early.
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("OstrellaProxyConfig.main.resolveProxyPassword | the keyring holds no proxy password"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace ostrella
