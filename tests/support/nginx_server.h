// nginx as the reverse proxy of tests: Debian's binary with the repository's
// deployment file (gateway/deploy/nginx.conf), its pid, logs and temporary
// files in a private folder, in the foreground, on 127.0.0.1 at a free port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace ostrella::testing {

class NginxServer {
 public:
  // Proxies to the services on 127.0.0.1 at `upstreamPorts`; waits until it
  // accepts connections; throws std::runtime_error with its log otherwise.
  explicit NginxServer(const std::vector<std::uint16_t>& upstreamPorts);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/gateway/optoutnotifier.asmx?WSDL"
  std::string wsdlUrl() const;
  std::string logText() const;

 private:
  bool tryStart(const std::vector<std::uint16_t>& upstreamPorts);

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace ostrella::testing
