// Outlook Express account redirection and restore, against .reg fixtures.
#include "control/express_accounts.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "tests/control/reg_fixture.h"

namespace ostrella::control {
namespace {

using testing::deleteRestoreKeys;
using testing::expectHiveMatches;
using testing::exportHive;
using testing::importFixture;

// Every test gets an empty settings store in its own temporary folder, so an imported fixture is
// the whole hive.
class ExpressAccountsTest : public ::testing::Test {
 protected:
  ExpressAccountsTest() { internal::setProgramForTests("OstrellaControl"); }
  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
};

TEST_F(ExpressAccountsTest, RedirectRewritesDirectPop3AccountsOnly) {
  importFixture("accounts.reg");
  // The whole hive is compared, so any change outside the direct POP3 accounts shows as a
  // difference.
  redirectExpressAccounts();
  expectHiveMatches("accounts_redirected.reg");
}

TEST_F(ExpressAccountsTest, RedirectTwiceEqualsOnce) {
  importFixture("accounts.reg");
  redirectExpressAccounts();
  const std::string once = exportHive();
  // On the second pass each account already points at the default proxy address, so followProxy
  // returns before writing anything.
  redirectExpressAccounts();
  EXPECT_EQ(exportHive(), once);
}

TEST_F(ExpressAccountsTest, RestorePutsBackSavedValuesAndKeepsRestoreKeys) {
  importFixture("accounts.reg");
  redirectExpressAccounts();
  // The expected hive still contains the Restore subkeys, because restore only copies values out
  // of them.
  restoreExpressAccounts();
  expectHiveMatches("accounts_restored.reg");
}

TEST_F(ExpressAccountsTest, RedirectThenRestoreLeavesAccountsAsTheyWere) {
  importFixture("accounts_round_trip.reg");
  const std::string before = exportHive();
  redirectExpressAccounts();
  ASSERT_NE(exportHive(), before);
  restoreExpressAccounts();
  // Removing the records leaves only the account values, which must then equal the hive before
  // redirection.
  deleteRestoreKeys(testing::userHive(), "");
  EXPECT_EQ(exportHive(), before);
}

TEST_F(ExpressAccountsTest, RestoreWithoutRecordChangesNothing) {
  importFixture("accounts_round_trip.reg");
  const std::string before = exportHive();
  // Without a record, restoreAccount finds an empty server and user and returns before writing.
  restoreExpressAccounts();
  EXPECT_EQ(exportHive(), before);
}

// On the first redirect, TLS is saved as 1 in the account's Restore record. After the user turns
// TLS off on port 110, redirecting again deletes that stale value. The name therefore gets no
// ":110:tls" suffix, and restore leaves TLS at 0.
TEST_F(ExpressAccountsTest, StaleRecordDoesNotTurnTlsBackOn) {
  // Redirected with TLS once, restored, then the user switched TLS off.
  importFixture("accounts_round_trip.reg");
  const std::string account = "Identities\\{11111111-AAAA-4AAA-8AAA-111111111111}\\" + std::string(kAccountsKey) + "\\00000006";
  redirectExpressAccounts();
  restoreExpressAccounts();
  ASSERT_TRUE(testing::userHive().setValue(account, kPop3SecureConnection, Value::dword(0)).ok());
  ASSERT_TRUE(testing::userHive().setValue(account, kPop3Port, Value::dword(110)).ok());
  redirectExpressAccounts();
  EXPECT_EQ(testing::stored(RootKey::kCurrentUser, account, kPop3UserName), "jane@secure.example/pop.secure.example");
  restoreExpressAccounts();
  EXPECT_EQ(testing::storedDword(RootKey::kCurrentUser, account, kPop3SecureConnection), 0u);
}

// The expected order is the reverse of the order in which the store lists the subkeys. Leading
// backslashes are stripped, and a missing key or a key with no subkeys both give an empty list.
TEST_F(ExpressAccountsTest, EnumSubKeysListsFromTheLastIndexDown) {
  Registry& hive = testing::userHive();
  const std::string longName(60, 'x');  // longer than a 40-character buffer
  for (const char* name : {"b", "A", "c"}) ASSERT_TRUE(hive.createKey(std::string("K\\") + name).ok());
  ASSERT_TRUE(hive.createKey("K\\" + longName).ok());
  const std::vector<std::string> want{longName, "c", "b", "A"};
  EXPECT_EQ(enumSubKeys(RootKey::kCurrentUser, "K"), want);
  EXPECT_EQ(enumSubKeys(RootKey::kCurrentUser, "\\\\K"), want);
  EXPECT_TRUE(enumSubKeys(RootKey::kCurrentUser, "Missing").empty());
  EXPECT_TRUE(enumSubKeys(RootKey::kCurrentUser, "K\\c").empty());
}

// Only non-empty names made entirely of digits count, so a sign, dot, letter or trailing space
// rejects a name.
TEST(ExpressAccountNames, NumericKeyNames) {
  struct {
    const char* name;
    bool numeric;
  } cases[] = {
      {"00000001", true}, {"7", true},   {"", false},         {"Settings", false},
      {"0001a", false},   {"-1", false}, {"00000001 ", false}, {"1.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isNumericKeyName(c.name), c.numeric);
  }
}

// Port 110 without TLS adds no suffix, but TLS always adds the port and then ":tls", even on 110.
// A bare IPv6 address gets brackets, while "[::1]" is kept as given.
TEST(ExpressAccountNames, RedirectedUserName) {
  struct {
    const char* user;
    const char* server;
    std::uint32_t port;
    bool secure;
    const char* want;
  } cases[] = {
      {"jane", "pop3host", 110, false, "jane/pop3host"},
      {"", "pop3host", 110, false, "/pop3host"},
      {"jane", "pop3host", 1110, false, "jane/pop3host:1110"},
      {"jane", "pop3host", 995, true, "jane/pop3host:995:tls"},
      {"jane", "pop3host", 110, true, "jane/pop3host:110:tls"},
      {"jane", "::1", 110, false, "jane/[::1]"},
      {"jane", "fe80::2", 1110, false, "jane/[fe80::2]:1110"},
      {"jane", "[::1]", 995, true, "jane/[::1]:995:tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(redirectedUserName(c.user, c.server, c.port, c.secure), c.want);
  }
}

}  // namespace
}  // namespace ostrella::control
