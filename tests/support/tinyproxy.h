// A real HTTP proxy for tests: tinyproxy from a generated configuration in a
// private folder, on 127.0.0.1 at a free port, with basic authentication.
// Without credentials it answers 407, with wrong ones 401.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/test_env.h"

namespace ostrella::testing {

struct TinyproxyOptions {
  // Both empty: no authentication.
  std::string user = "proxyuser";
  std::string password = "proxypass";
};

class Tinyproxy {
 public:
  // Starts tinyproxy and waits until it accepts connections; throws
  // std::runtime_error when it does not come up.
  explicit Tinyproxy(TinyproxyOptions options = {});
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", the form of the "ProxyServer" setting.
  std::string hostPort() const;
  // "http://127.0.0.1:PORT" (credentials not included).
  std::string url() const;
  const TinyproxyOptions& options() const { return options_; }
  // tinyproxy's log: one "Request" line per request it relayed.
  std::string logText() const;

 private:
  bool tryStart();

  TinyproxyOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace ostrella::testing
