// The proxy password: kept in the user's keyring (the Secret Service that
// GNOME Keyring and KWallet provide) where one answers, with a marker in the
// "ProxyPass" setting that says so; else in "ProxyPass" itself, in the hive
// that only the user can read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ostrella {

// The "ProxyPass" value that means "the password is in the keyring".
inline constexpr std::string_view kKeyringMarker = "<KEYRING>";

// Returns the proxy password that `stored` (the "ProxyPass" setting as read)
// stands for: the keyring's secret when `stored` is the keyring marker, else
// `stored` itself (a plain password written by an older version). Every
// reader of "ProxyPass" goes through here. A keyring that does not answer,
// or holds no password, gives "" and one log line.
std::string resolveProxyPassword(std::string_view stored);

enum class PasswordPlace { kKeyring, kSettings };

// Saves `password` as the proxy password: into the keyring with the marker
// in "ProxyPass"; when no Secret Service answers, into "ProxyPass" itself.
// An empty password empties "ProxyPass" and removes the keyring's copy.
// Returns where the password went; a failed write of "ProxyPass" is an error.
Result<PasswordPlace> saveProxyPassword(std::string_view password);

// The keyring calls themselves, each bounded: finding the Secret Service may
// take `connectLimit`, the call itself `callLimit` (long enough for the user
// to answer an unlock prompt). Without a session bus they fail at once; a
// bus is never started for them.
namespace keyring {

struct Limits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds call{60000};
};

// Stores `secret` as the proxy password in the default collection.
Status store(std::string_view secret, Limits limits = {});
// Returns the stored proxy password; kNotFound when there is none,
// kUnavailable or kTimeout when no Secret Service answered.
Result<std::string> lookup(Limits limits = {});
// Removes the stored proxy password (none stored is success).
Status clear(Limits limits = {});
// Returns the secret of the item whose string attribute `attribute` is
// `value`, whichever program stored it; kNotFound when there is none.
Result<std::string> lookupByAttribute(std::string_view attribute, std::string_view value, Limits limits = {});

}  // namespace keyring

}  // namespace ostrella
