// Outlook Express POP3 accounts: pointing them at the local filtering proxy
// and back. Accounts live under every identity and in the identity-free
// list; each redirected account keeps its previous values in a "Restore"
// subkey.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry_layout.h"
#include "common/suite.h"

namespace ostrella::control {

inline constexpr std::string_view kIdentitiesKey = "Identities";
// Below an identity, and below the root for accounts without identity.
inline constexpr std::string_view kAccountsKey = "Software\\Microsoft\\Internet Account Manager\\Accounts";

inline constexpr std::string_view kPop3Server = "POP3 Server";
inline constexpr std::string_view kPop3Port = "POP3 Port";
inline constexpr std::string_view kPop3UserName = "POP3 User Name";
inline constexpr std::string_view kPop3SecureConnection = "POP3 Secure Connection";
inline constexpr std::string_view kRestoreKey = "Restore";

inline constexpr std::uint32_t kStandardPop3Port = 110;

// Where the proxy listens: what redirected accounts point at (by default,
// where the proxy listens unless told otherwise).
struct ProxyAddress {
  std::string host = std::string(suite::kProxyHost);
  std::uint32_t port = suite::kProxyPort;
};

// Returns the subkey names of `path` from the last enumeration index down
// to the first; a key that cannot be opened gives no names. Leading "\" of
// the path are dropped. Names of any length are read whole.
std::vector<std::string> enumSubKeys(RootKey root, std::string_view path);

// Returns whether an account key name reads as a number ("00000001").
bool isNumericKeyName(std::string_view name);

// The account keys of both places, identities first (in enumSubKeys order),
// then the identity-free list; numeric names only.
std::vector<std::string> expressAccountKeys();

// The user name that makes the proxy reach `server`: "user/server" for the
// standard port without TLS, else with the proxy's ":port" and ":tls"
// suffixes so that accounts on other ports or with TLS keep working.
std::string redirectedUserName(std::string_view user, std::string_view server, std::uint32_t port, bool secure);

// Points every direct POP3 account at the proxy at `proxy`, saving its
// values first. An account without a POP3 server is left alone, and so is
// one already redirected, but for following the proxy to `proxy` when it
// now listens elsewhere.
void redirectExpressAccounts(const ProxyAddress& proxy = {});

// Puts back the saved values of every account that has a complete record.
void restoreExpressAccounts();

}  // namespace ostrella::control
