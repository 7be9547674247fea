// The proxy password store.
#include "common/proxy_password.h"

namespace ostrella {

std::string resolveProxyPassword(std::string_view stored) { return std::string(stored); }

}  // namespace ostrella
