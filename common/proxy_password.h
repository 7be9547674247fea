// The proxy password: kept in the user's keyring where one answers, with a
// marker in the "ProxyPass" setting that says so.
#pragma once

#include <string>
#include <string_view>

namespace ostrella {

// Returns the proxy password that `stored` (the "ProxyPass" setting as read)
// stands for: the keyring's secret when `stored` is the keyring marker, else
// `stored` itself (a plain password written by an older version). Every
// reader of "ProxyPass" goes through here.
std::string resolveProxyPassword(std::string_view stored);

}  // namespace ostrella
