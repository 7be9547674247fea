// POP3 accounts from the registry, and their passwords.
#include "sim/express/express_accounts.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "common/proxy_password.h"
#include "common/settings.h"

namespace ostrella::sim {

namespace {

// Joins two registry path parts with one backslash, e.g. join("Identities", "{x}") gives
// "Identities\{x}"; neither part is checked for a leading or trailing backslash.
std::string join(std::string_view a, std::string_view b) {
  std::string path(a);
  path += '\\';
  path += b;
  return path;
}

// True only for a non-empty name made wholly of ASCII digits: "00000001" passes, while "7b",
// "Settings" and "" fail.
bool isNumericKeyName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing key has no subkeys; any other failure is the caller's.
Result<std::vector<std::string>> subKeysOf(std::string_view key) {
  auto names = settingsStore().subKeys(key);
  // kNotFound becomes an empty list, so a user with no identities or no accounts key simply has no
  // accounts; any other error passes through unchanged.
  if (!names && names.error().code == Error::Code::kNotFound) return std::vector<std::string>{};
  return names;
}

// Appends to out every POP3 account directly below accountsKey, in the order subKeysOf returns
// them, each tagged with identity. The first read error is returned, and whatever was already
// appended stays in out.
Status readAccountsBelow(const std::string& accountsKey, const std::string& identity, std::vector<Pop3Account>& out) {
  auto names = subKeysOf(accountsKey);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (!isNumericKeyName(name)) continue;
    Pop3Account account;
    account.key = join(accountsKey, name);
    account.name = name;
    account.identity = identity;
    // All four values are read before any is checked, so the first failure in the order server,
    // port, user, secure is the one returned.
    auto server = settings::getString(RootKey::kCurrentUser, account.key, kPop3Server);
    auto port = settings::getDword(RootKey::kCurrentUser, account.key, kPop3Port);
    auto user = settings::getString(RootKey::kCurrentUser, account.key, kPop3UserName);
    auto secure = settings::getDword(RootKey::kCurrentUser, account.key, kPop3SecureConnection);
    if (!server) return server.error();
    if (!port) return port.error();
    if (!user) return user.error();
    if (!secure) return secure.error();
    // Other kinds of account (IMAP, news, directory) have no POP3 server.
    if (server->empty()) continue;
    account.server = std::move(*server);
    // Only a stored 0 maps to kDefaultPop3Port (110); every other number is kept as stored, with
    // no range check.
    account.port = *port == 0 ? kDefaultPop3Port : *port;
    account.user = std::move(*user);
    // Only exactly 1 counts as secure; 2 or any other value leaves secure false.
    account.secure = *secure == 1;
    out.push_back(std::move(account));
  }
  return {};
}

// Passwords held in process memory, keyed by account key path. std::less<> lets find take a
// string_view without building a std::string. mu guards secrets.
struct PasswordBook {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> secrets;
};

// A function-local static, built on first use and shared by every caller in the process.
PasswordBook& passwordBook() {
  static PasswordBook book;
  return book;
}

// Overwrites the characters with zero bytes before clearing, so this buffer no longer holds the
// text; copies made elsewhere, such as the string accountPassword returns, are not touched.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

Result<std::vector<std::string>> listIdentities() { return subKeysOf(kIdentitiesKey); }

Result<std::vector<Pop3Account>> readPop3Accounts() {
  std::vector<Pop3Account> out;
  auto identities = listIdentities();
  if (!identities) return identities.error();
  for (const std::string& identity : *identities) {
    // Each identity's accounts are read from Identities\<identity>\<kAccountsKey>. The
    // identity-free accounts follow, read from kAccountsKey itself with identity "". Any failure
    // discards everything read so far.
    if (auto st = readAccountsBelow(join(join(kIdentitiesKey, identity), kAccountsKey), identity, out); !st)
      return st.error();
  }
  if (auto st = readAccountsBelow(std::string(kAccountsKey), "", out); !st) return st.error();
  return out;
}

Result<std::vector<Pop3Account>> accountsOf(std::string_view identity) {
  auto all = readPop3Accounts();
  if (!all) return all;
  // Keeps identity-free accounts and those of exactly this identity; with an empty argument only
  // the identity-free ones remain.
  std::erase_if(*all, [&](const Pop3Account& a) { return !a.identity.empty() && a.identity != identity; });
  return all;
}

const Pop3Account* findAccount(const std::vector<Pop3Account>& accounts, std::string_view nameOrKey) {
  for (const auto& a : accounts) {
    // An exact key-path match wins before any short name is tried, so a full path is never
    // ambiguous.
    if (a.key == nameOrKey) return &a;
  }
  const Pop3Account* found = nullptr;
  for (const auto& a : accounts) {
    if (a.name != nameOrKey) continue;
    if (found) return nullptr;  // the same name in two lists: ambiguous
    found = &a;
  }
  return found;
}

void setAccountPassword(std::string_view accountKey, std::string_view secret) {
  auto& book = passwordBook();
  std::lock_guard lock(book.mu);
  // Any earlier entry is wiped and erased first, so a second call replaces the password and an
  // empty secret leaves none.
  auto it = book.secrets.find(accountKey);
  if (it != book.secrets.end()) {
    wipe(it->second);
    book.secrets.erase(it);
  }
  if (!secret.empty()) book.secrets.emplace(std::string(accountKey), std::string(secret));
}

void clearAccountPasswords() {
  auto& book = passwordBook();
  std::lock_guard lock(book.mu);
  for (auto& [key, secret] : book.secrets) wipe(secret);
  book.secrets.clear();
}

Result<std::string> accountPassword(const Pop3Account& account, KeyringLimits limits) {
  {
    auto& book = passwordBook();
    std::lock_guard lock(book.mu);
    // The lock is scoped to the memory lookup alone, so it is released before the keyring call,
    // which may block for as long as limits allow. A memory entry always wins over the keyring,
    // and the caller gets a copy.
    if (auto it = book.secrets.find(account.key); it != book.secrets.end()) return it->second;
  }
  // Looks up the item whose kKeyringAttribute equals the key path, using the connect and call
  // timeouts from limits.
  auto secret = keyring::lookupByAttribute(kKeyringAttribute, account.key, {limits.connect, limits.call});
  if (secret) return secret;
  // The keyring's own error message goes into the text, but the code is always kNotFound, whatever
  // the keyring failure was.
  return makeError(Error::Code::kNotFound, "no password for account " + account.key +
                                               " (none set, and the keyring gave none: " + secret.error().message +
                                               ")");
}

}  // namespace ostrella::sim
