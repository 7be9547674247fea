// tinyproxy as the HTTP proxy peer of tests.
#include "tests/support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/pop3_server.h"

namespace ostrella::testing {

namespace {

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Three tries, each on a newly chosen port; after the third failure the error carries tinyproxy's
// log, which is empty when tinyproxy never wrote one.
Tinyproxy::Tinyproxy(TinyproxyOptions options) : options_(std::move(options)) {
  // The port is free when chosen but may be taken before tinyproxy binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (tryStart()) return;
  }
  throw std::runtime_error("tinyproxy did not start: " + logText());
}

Tinyproxy::~Tinyproxy() = default;

bool Tinyproxy::tryStart() {
  // Destroying the previous attempt's child kills and reaps it before its configuration is
  // overwritten.
  process_.reset();
  port_ = freeLoopbackPort();
  {
    std::ofstream conf(dir_ / "tinyproxy.conf", std::ios::trunc);
    conf << "Port " << port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 60\n"
         << "Allow 127.0.0.1\n"
         << "MaxClients 64\n"
         << "LogLevel Info\n"
         << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
         << "DisableViaHeader Yes\n";
    // BasicAuth is written only when user is non-empty, so an empty user turns authentication off
    // whatever the password is.
    if (!options_.user.empty()) conf << "BasicAuth " << options_.user << " " << options_.password << "\n";
    if (!conf) throw std::runtime_error("cannot write the tinyproxy configuration");
  }
  // With -d tinyproxy stays in the foreground, so the child's pid is tinyproxy's own and its exit
  // shows up in wait().
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
  bool exited = false;  // port taken or bad configuration
  // True only when the port accepts before tinyproxy exits; an exit within the ten-second limit,
  // or the limit passing, makes this attempt false.
  return eventually([&] {
           exited = process_->wait(std::chrono::milliseconds(0)).has_value();
           return exited || accepts(port_);
         }) &&
         !exited;
}

std::string Tinyproxy::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::url() const { return "http://" + hostPort(); }

std::string Tinyproxy::logText() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ostrella::testing
