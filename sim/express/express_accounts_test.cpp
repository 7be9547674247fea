// POP3 accounts read where the control panel redirects them, and their
// passwords kept out of the registry.
#include "sim/express/express_accounts.h"

#include <gtest/gtest.h>

#include "control/express_accounts.h"
#include "common/settings.h"
#include "platform/memory_registry.h"
#include "tests/support/test_env.h"

namespace ostrella::sim {
namespace {

// The mail program reads what the control panel writes.
static_assert(kIdentitiesKey == control::kIdentitiesKey);
// Checked at compile time, so renaming a key or value on only one side breaks the build instead of
// silently reading nothing.
static_assert(kAccountsKey == control::kAccountsKey);
static_assert(kPop3Server == control::kPop3Server);
static_assert(kPop3Port == control::kPop3Port);
static_assert(kPop3UserName == control::kPop3UserName);
static_assert(kPop3SecureConnection == control::kPop3SecureConnection);

// Two fixed identity names, used only as registry key names.
const std::string kAlice = "{10000000-0000-4000-8000-00000000000a}";
const std::string kBob = "{10000000-0000-4000-8000-00000000000b}";

// Builds the accounts key the way readPop3Accounts looks for it: below Identities\<identity> for a
// named identity, and at the root for "".
std::string accounts(const std::string& identity) {
  return identity.empty() ? std::string(kAccountsKey) : "Identities\\" + identity + "\\" + std::string(kAccountsKey);
}

class ExpressAccountsTest : public ::testing::Test {
 protected:
  // Each test swaps in a fresh in-memory registry as the settings store. The destructor forgets
  // in-memory passwords and restores the previous store, so no test's state reaches another.
  ExpressAccountsTest() { previous_ = useSettingsStore(registry_); }
  ~ExpressAccountsTest() override {
    clearAccountPasswords();
    useSettingsStore(previous_);
  }
  void set(const std::string& key, std::string_view name, std::string_view text) {
    // A fatal assertion inside a void helper returns from the helper only; the test body keeps
    // running.
    ASSERT_TRUE(registry_->setValue(key, name, Value{ValueType::kSz, std::string(text)}));
  }
  void setDword(const std::string& key, std::string_view name, std::uint32_t value) {
    ASSERT_TRUE(registry_->setValue(key, name, Value::dword(value)));
  }

  std::shared_ptr<MemoryRegistry> registry_ = std::make_shared<MemoryRegistry>();
  std::shared_ptr<Registry> previous_;
};

TEST_F(ExpressAccountsTest, ReadsPop3AccountsOfIdentitiesAndTheSharedList) {
  // Each skip rule is exercised here: a2 has no POP3 server value, a3 has an empty one, and
  // "Settings" and "7b" are not all digits. Only a1, b1 and s1 should come back.
  const std::string a1 = accounts(kAlice) + "\\00000001";
  set(a1, "POP3 Server", "pop.example.org");
  setDword(a1, "POP3 Port", 1110);
  set(a1, "POP3 User Name", "alice");
  const std::string a2 = accounts(kAlice) + "\\00000002";  // IMAP: no POP3 server
  set(a2, "IMAP Server", "imap.example.org");
  const std::string a3 = accounts(kAlice) + "\\00000003";  // empty POP3 server
  set(a3, "POP3 Server", "");
  const std::string settingsKey = accounts(kAlice) + "\\Settings";  // not an account
  set(settingsKey, "POP3 Server", "not.an.account");
  const std::string b1 = accounts(kBob) + "\\00000001";  // redirected, no port value
  set(b1, "POP3 Server", "127.0.0.1");
  set(b1, "POP3 User Name", "bob/pop.example.net");
  const std::string s1 = accounts("") + "\\00000007";  // identity-free, port 0, TLS
  set(s1, "POP3 Server", "shared.example.com");
  setDword(s1, "POP3 Port", 0);
  set(s1, "POP3 User Name", "family");
  setDword(s1, "POP3 Secure Connection", 1);
  const std::string s2 = accounts("") + "\\7b";  // not numeric
  set(s2, "POP3 Server", "not.numeric");

  auto got = readPop3Accounts();
  ASSERT_TRUE(got) << got.error().message;
  struct {
    std::string key, name, identity, server;
    std::uint32_t port;
    std::string user;
    bool secure;
  } want[] = {
      {a1, "00000001", kAlice, "pop.example.org", 1110, "alice", false},
      {b1, "00000001", kBob, "127.0.0.1", 110, "bob/pop.example.net", false},
      {s1, "00000007", "", "shared.example.com", 110, "family", true},
  };
  ASSERT_EQ(got->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].key);
    const Pop3Account& a = (*got)[i];
    EXPECT_EQ(a.key, want[i].key);
    EXPECT_EQ(a.name, want[i].name);
    EXPECT_EQ(a.identity, want[i].identity);
    EXPECT_EQ(a.server, want[i].server);
    EXPECT_EQ(a.port, want[i].port);
    EXPECT_EQ(a.user, want[i].user);
    EXPECT_EQ(a.secure, want[i].secure);
  }

  // Bob gets his own account and the identity-free one, never Alice's.
  auto bobs = accountsOf(kBob);
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->size(), 2u);
  EXPECT_EQ((*bobs)[0].key, b1);
  EXPECT_EQ((*bobs)[1].key, s1);

  struct {
    std::string nameOrKey;
    const Pop3Account* want;
  } lookups[] = {
      {a1, &(*got)[0]}, {s1, &(*got)[2]}, {"00000007", &(*got)[2]}, {"00000001", nullptr},  // two have it
      {"00000009", nullptr},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.nameOrKey);
    // Pointers are compared, so findAccount must return an address inside got itself and not a
    // copy.
    EXPECT_EQ(findAccount(*got, l.nameOrKey), l.want);
  }
}

TEST_F(ExpressAccountsTest, NoAccountsWithoutTheKeys) {
  auto got = readPop3Accounts();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
}

TEST_F(ExpressAccountsTest, PasswordsLiveInMemoryNeverInTheRegistry) {
  // No session bus: the keyring is not asked for long.
  testing::TempDir runtime;
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // XDG_RUNTIME_DIR points at a fresh, empty temporary folder for this test only; ScopedEnv
  // restores both variables afterwards.
  testing::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string key = accounts(kAlice) + "\\00000001";
  set(key, "POP3 Server", "pop.example.org");
  auto list = readPop3Accounts();
  ASSERT_TRUE(list && list->size() == 1);
  const Pop3Account& account = (*list)[0];

  // Nothing is set in memory and the keyring is out of reach, so the lookup must fail with
  // kNotFound.
  auto none = accountPassword(account);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Error::Code::kNotFound);

  setAccountPassword(key, "s3cret");
  auto got = accountPassword(account);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "s3cret");
  auto values = registry_->values(key);
  ASSERT_TRUE(values);
  // Every value stored under the account key is searched for the secret's text, which proves that
  // setAccountPassword wrote nothing to the registry.
  for (const auto& v : *values) EXPECT_EQ(v.value.data.find("s3cret"), std::string::npos) << v.name;

  // An empty secret forgets the password; with the keyring still out of reach, the lookup fails
  // again.
  setAccountPassword(key, "");
  EXPECT_FALSE(accountPassword(account));
}

}  // namespace
}  // namespace ostrella::sim
