// An account's password from the user's keyring: GNOME Keyring on a private
// session bus (tests/gui/with_keyring.sh), the item stored the way a user
// stores it, with secret-tool.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/express/express_accounts.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

TEST(AccountKeyringTest, PasswordComesFromTheKeyringUnlessOneIsSetInMemory) {
  // The test needs the keyring that with_keyring.sh sets up, and it detects that through
  // OSTRELLA_TEST_KEYRING; anywhere else it is skipped rather than failed.
  if (!std::getenv("OSTRELLA_TEST_KEYRING")) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  IsolatedSettings settings(dir.path());
  // This one string is both the account's registry key and the keyring attribute value that
  // secret-tool stores under, so the account and the stored item match on it.
  const std::string key = "Identities\\{60000000-0000-4000-8000-000000000001}\\" + std::string(sim::kAccountsKey) +
                          "\\00000001";
  store(RootKey::kCurrentUser, key, "POP3 Server", "pop.example.org");
  auto accounts = sim::readPop3Accounts();
  ASSERT_TRUE(accounts && accounts->size() == 1);
  const sim::Pop3Account& account = (*accounts)[0];

  auto none = sim::accountPassword(account);
  // With nothing stored yet, the lookup has to fail with kNotFound instead of returning an empty
  // password.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Error::Code::kNotFound);

  const std::string secret = "p\xc3\xa4ss word";
  // secret-tool reads the secret from standard input, so the non-ASCII bytes and the space arrive
  // exactly as given.
  auto stored = runCommand({"/usr/bin/secret-tool", "store", "--label=Mail", std::string(sim::kKeyringAttribute), key},
                           secret);
  ASSERT_EQ(stored.status, 0) << stored.err;
  auto found = sim::accountPassword(account);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, secret);

  // A password set in memory under the account key takes precedence over the keyring. Once it is
  // cleared, the keyring's item is used again.
  sim::setAccountPassword(key, "typed in");
  EXPECT_EQ(*sim::accountPassword(account), "typed in");
  sim::clearAccountPasswords();
  EXPECT_EQ(*sim::accountPassword(account), secret);
  // The item is removed so the keyring holds nothing from this test afterwards.
  EXPECT_EQ(runCommand({"/usr/bin/secret-tool", "clear", std::string(sim::kKeyringAttribute), key}).status, 0);
}

}  // namespace
}  // namespace ostrella::testing
