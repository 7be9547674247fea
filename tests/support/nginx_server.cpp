// nginx in front of ostrella-gateway instances for tests.
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/ascii.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {

namespace {

// Returns an empty string when the file cannot be read; tryStart relies on this to detect a
// missing configuration.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes a single connection attempt to the loopback port; true means something is already
// listening there.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

NginxServer::NginxServer(const std::vector<std::uint16_t>& upstreamPorts) {
  // nginx's workers (nobody when we are root) reach their temporary folders.
  ::chmod(dir_.path().c_str(), 0711);
  // Up to five attempts, each on a freshly chosen port. If all fail, nginx's error log goes into
  // the exception.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (tryStart(upstreamPorts)) return;
  }
  throw std::runtime_error("nginx did not start:\n" + logText());
}

bool NginxServer::tryStart(const std::vector<std::uint16_t>& upstreamPorts) {
  // The port is chosen anew on every attempt and written into the configuration below.
  port_ = freeLoopbackPort();
  std::string upstreams;
  // Each upstream takes one failure before nginx sets it aside for 5 seconds.
  for (auto p : upstreamPorts) upstreams += "server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=5s;\n    ";
  std::string conf = readFile(sourceDir() / "gateway/deploy/nginx.conf");
  if (conf.empty()) throw std::runtime_error("gateway/deploy/nginx.conf is missing");
  // Fills the three placeholders of the deployment configuration: the prefix folder, the listen
  // address and the upstream servers.
  conf = ascii::replaceAll(conf, "@PREFIX@", dir_.path().string());
  conf = ascii::replaceAll(conf, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
  conf = ascii::replaceAll(conf, "@UPSTREAMS@", upstreams);
  std::ofstream(dir_ / "nginx.conf") << conf;
  // "daemon off;" keeps nginx in the foreground as this ChildProcess, and -e sends its error log
  // into the temporary folder.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/sbin/nginx", "-p", dir_.path().string(), "-c", (dir_ / "nginx.conf").string(), "-e",
      (dir_ / "error.log").string(), "-g", "daemon off;"});
  // Polls for up to 10 seconds until the port accepts or nginx has exited. A zero-length wait only
  // checks for exit.
  bool up = eventually([&] { return accepts(port_) || process_->wait(std::chrono::milliseconds(0)).has_value(); },
                       std::chrono::seconds(10));
  // Checked again because the poll also stops when nginx exits. A failed attempt drops the process
  // before the next one.
  if (up && accepts(port_)) return true;
  process_.reset();
  return false;
}

NginxServer::~NginxServer() = default;

std::string NginxServer::wsdlUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/gateway/optoutnotifier.asmx?WSDL";
}

// Reads the error log named by -e when nginx was started.
std::string NginxServer::logText() const { return readFile(dir_ / "error.log"); }

}  // namespace ostrella::testing
