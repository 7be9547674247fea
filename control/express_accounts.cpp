// Outlook Express account redirection and restore.
#include "control/express_accounts.h"

#include <algorithm>

#include "control/registry_calls.h"

namespace ostrella::control {

namespace {

constexpr RootKey kRoot = RootKey::kCurrentUser;

std::string join(std::string_view a, std::string_view b) {
  std::string path(a);
  path += '\\';
  path += b;
  return path;
}

bool isLoopbackHost(std::string_view host) {
  return host.starts_with("127.") || host == "::1";
}

// An account redirected to the proxy before, when the proxy listened
// elsewhere (another port in OSTRELLA_POP3_LISTEN): pointed at where it
// listens now, or the mail program would knock at a port the proxy left,
// perhaps one another user now holds. Its "Restore" record stays as it is.
void followProxy(const std::string& account, const std::string& server, std::uint32_t port, const std::string& user,
                 const ProxyAddress& proxy) {
  if (server == proxy.host && port == proxy.port) return;
  if (!isLoopbackHost(server) || user.find('/') == std::string::npos) return;
  const std::string restore = join(account, kRestoreKey);
  if (getString(kRoot, restore, kPop3Server).empty() || getString(kRoot, restore, kPop3UserName).empty()) return;
  savedword(kRoot, account, kPop3Port, proxy.port);
  saveString(kRoot, account, kPop3Server, proxy.host);
}

// Both walks of the same accounts must agree, and "Restore" of each is
// written before the account itself, so a crash between the two leaves the
// account direct with a fresh record, never redirected without one.
void redirectAccount(const std::string& account, const ProxyAddress& proxy) {
  const std::uint32_t port = getDword(kRoot, account, kPop3Port);
  const std::string user = getString(kRoot, account, kPop3UserName);
  const std::string server = getString(kRoot, account, kPop3Server);
  if (server.empty()) return;
  if (server == suite::kProxyHost || server == proxy.host || user.find('/') != std::string::npos) {
    followProxy(account, server, port, user, proxy);
    return;
  }
  const bool secure = getDword(kRoot, account, kPop3SecureConnection) == 1;
  const std::uint32_t savedPort = port == 0 ? kStandardPop3Port : port;

  const std::string restore = join(account, kRestoreKey);
  savedword(kRoot, restore, kPop3Port, savedPort);
  saveString(kRoot, restore, kPop3Server, server);
  saveString(kRoot, restore, kPop3UserName, user);
  if (secure) {
    savedword(kRoot, restore, kPop3SecureConnection, 1);
  } else {
    // A record left from an earlier redirection must not turn TLS back on.
    [[maybe_unused]] auto removed = settingsStore().deleteValue(restore, kPop3SecureConnection);
  }

  savedword(kRoot, account, kPop3Port, proxy.port);
  saveString(kRoot, account, kPop3Server, proxy.host);
  // The proxy listens in the clear on loopback and speaks TLS to the server
  // itself, so the mail program must not try TLS with the proxy.
  if (secure) savedword(kRoot, account, kPop3SecureConnection, 0);
  saveString(kRoot, account, kPop3UserName, redirectedUserName(user, server, savedPort, secure));
}

void restoreAccount(const std::string& account) {
  const std::string restore = join(account, kRestoreKey);
  const std::uint32_t port = getDword(kRoot, restore, kPop3Port);
  const std::string user = getString(kRoot, restore, kPop3UserName);
  const std::string server = getString(kRoot, restore, kPop3Server);
  if (server.empty() || user.empty()) return;
  savedword(kRoot, account, kPop3Port, port);
  saveString(kRoot, account, kPop3UserName, user);
  saveString(kRoot, account, kPop3Server, server);
  if (getDword(kRoot, restore, kPop3SecureConnection) == 1) savedword(kRoot, account, kPop3SecureConnection, 1);
}

void accountsBelow(const std::string& accountsKey, std::vector<std::string>& out) {
  for (const std::string& name : enumSubKeys(kRoot, accountsKey)) {
    if (isNumericKeyName(name)) out.push_back(join(accountsKey, name));
  }
}

}  // namespace

std::vector<std::string> enumSubKeys(RootKey, std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  auto names = settingsStore().subKeys(path);
  if (!names) return {};
  std::vector<std::string> out = std::move(*names);
  std::reverse(out.begin(), out.end());
  return out;
}

bool isNumericKeyName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> expressAccountKeys() {
  std::vector<std::string> out;
  for (const std::string& identity : enumSubKeys(kRoot, kIdentitiesKey)) {
    accountsBelow(join(join(kIdentitiesKey, identity), kAccountsKey), out);
  }
  accountsBelow(std::string(kAccountsKey), out);
  return out;
}

std::string redirectedUserName(std::string_view user, std::string_view server, std::uint32_t port, bool secure) {
  std::string name(user);
  name += '/';
  // An IPv6 address takes brackets, or its colons would read as a port.
  const bool bare6 = server.find(':') != std::string_view::npos && server.front() != '[';
  if (bare6) name += '[';
  name += server;
  if (bare6) name += ']';
  if (port != kStandardPop3Port || secure) name += ":" + std::to_string(port);
  if (secure) name += ":tls";
  return name;
}

void redirectExpressAccounts(const ProxyAddress& proxy) {
  for (const std::string& account : expressAccountKeys()) redirectAccount(account, proxy);
}

void restoreExpressAccounts() {
  for (const std::string& account : expressAccountKeys()) restoreAccount(account);
}

}  // namespace ostrella::control
