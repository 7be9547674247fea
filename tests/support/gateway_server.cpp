// ostrella-gateway as the peer of tests.
#include "tests/support/gateway_server.h"

#include <signal.h>

#include <charconv>
#include <stdexcept>
#include <string_view>

#include "tests/support/postgres_server.h"

namespace ostrella::testing {

// With port 0 the operating system chooses the port, and the program reports it on its first line
// of output.
GatewayServer::GatewayServer(const std::vector<std::string>& extraArgs, std::string database)
    : database_(database.empty() ? testStore() : std::move(database)) {
  std::vector<std::string> argv = {(binDir() / "ostrella-gateway").string(), "--listen", "127.0.0.1:0", "--db",
                                   database_};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<ChildProcess>(argv);
  // Waits up to 20 seconds for that first line.
  auto line = process_->readLine(std::chrono::seconds(20));
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  // rfind with position 0 is a prefix test.
  if (!line || line->rfind(kPrefix, 0) != 0) {
    throw std::runtime_error("ostrella-gateway did not start (" + argv[0] + "): " + line.value_or("no output"));
  }
  std::string_view digits = std::string_view(*line).substr(kPrefix.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    throw std::runtime_error("ostrella-gateway printed an unreadable line: " + *line);
  }
  port_ = static_cast<std::uint16_t>(port);
}

GatewayServer::~GatewayServer() = default;

// Only SIGKILL is waited for, since the process cannot survive it; other signals return at once.
void GatewayServer::kill(int signal) {
  process_->kill(signal);
  if (signal == SIGKILL) (void)process_->wait(std::chrono::seconds(10));
}

std::string GatewayServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string GatewayServer::wsdlUrl() const { return baseUrl() + "/gateway/optoutnotifier.asmx?WSDL"; }

}  // namespace ostrella::testing
