// The stand-in mail program's POP3 accounts: read from the registry where
// the mail program keeps them (below each identity and in the identity-free
// list), and their passwords, which never sit in the registry: they come
// from process memory (set through the program's control interface) or
// from the user's keyring.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::sim {

// The mail program's registry names.
inline constexpr std::string_view kIdentitiesKey = "Identities";
// Below an identity, and below the root for accounts without identity.
inline constexpr std::string_view kAccountsKey = "Software\\Microsoft\\Internet Account Manager\\Accounts";
inline constexpr std::string_view kPop3Server = "POP3 Server";
inline constexpr std::string_view kPop3Port = "POP3 Port";
inline constexpr std::string_view kPop3UserName = "POP3 User Name";
inline constexpr std::string_view kPop3SecureConnection = "POP3 Secure Connection";
inline constexpr std::uint32_t kDefaultPop3Port = 110;

struct Pop3Account {
  std::string key;       // the account key's full path below HKCU
  std::string name;      // the account key's own name ("00000001")
  std::string identity;  // "" for an identity-free account
  std::string server;
  std::uint32_t port = kDefaultPop3Port;  // 110 when the value is missing or 0
  std::string user;
  bool secure = false;  // "POP3 Secure Connection" is 1
};

// The identities in registry order.
Result<std::vector<std::string>> listIdentities();

// Every POP3 account: each identity's (identities in registry order), then
// the identity-free ones; within a list in registry order. Only keys whose
// name is all digits count, and only those with a "POP3 Server".
Result<std::vector<Pop3Account>> readPop3Accounts();

// The accounts `identity` fetches: its own and the identity-free ones.
Result<std::vector<Pop3Account>> accountsOf(std::string_view identity);

// Returns the account named `nameOrKey`: its full key path, or its key name
// when exactly one account has that name; nullptr otherwise.
const Pop3Account* findAccount(const std::vector<Pop3Account>& accounts, std::string_view nameOrKey);

// Sets the password of the account whose key path is `accountKey` for the
// rest of this process (memory only; an empty secret forgets it).
void setAccountPassword(std::string_view accountKey, std::string_view secret);
// Forgets every password set with setAccountPassword.
void clearAccountPasswords();

struct KeyringLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds call{60000};
};

// Returns the account's password: the one set in memory, else the keyring
// item whose attribute kKeyringAttribute is the account's key path.
// kNotFound when neither has one.
Result<std::string> accountPassword(const Pop3Account& account, KeyringLimits limits = {});

// The keyring attribute that names an account's password item, e.g.
//   secret-tool store --label="Mail" express-sim-account 'Identities\{...}\...\Accounts\00000001'
inline constexpr std::string_view kKeyringAttribute = "express-sim-account";

}  // namespace ostrella::sim
