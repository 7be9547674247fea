// The reference reporting service for tests: ostrella-gateway started from
// the program folder on 127.0.0.1 at a free port, with a private store
// (testStore(): in-memory SQLite, or a fresh PostgreSQL database when
// OSTRELLA_TEST_STORE=postgresql). Attention: a test binary that uses it must depend on the
// ostrella-gateway target (add_dependencies) so the program is built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace ostrella::testing {

class GatewayServer {
 public:
  // Starts `ostrella-gateway --listen 127.0.0.1:0 --db STORE` plus
  // `extraArgs` (for instance {"--min-members", "2"}) and waits for its
  // "listening on" line; throws std::runtime_error when it does not come up.
  // `database` empty: testStore().
  explicit GatewayServer(const std::vector<std::string>& extraArgs = {}, std::string database = {});
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string baseUrl() const;
  // "http://127.0.0.1:PORT/gateway/optoutnotifier.asmx?WSDL": the value for
  // OSTRELLA_GATEWAY.
  std::string wsdlUrl() const;
  pid_t pid() const { return process_->pid(); }
  // The store it was started with (":memory:" or a PostgreSQL URI).
  const std::string& database() const { return database_; }
  // Sends `signal`; with SIGKILL, the process is gone when this returns.
  void kill(int signal);

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string database_;
};

}  // namespace ostrella::testing
