// The silent server.
#include "tests/support/silent_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace ostrella::testing {

// Port 0 lets the kernel choose; with a backlog of 8, connections are queued by the kernel even
// before accept() is called.
UniqueFd listenOnLoopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(addr.sin_port);
  return fd;
}

// port_ is declared before fd_, so its default 0 is set first and the port written by
// listenOnLoopback is not overwritten.
SilentServer::SilentServer() : fd_(listenOnLoopback(port_)) {}

bool SilentServer::accept() {
  pollfd p{fd_.get(), POLLIN, 0};
  // Waits at most 30 seconds for a connection.
  if (::poll(&p, 1, 30000) <= 0) return false;
  UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return false;
  // Kept open and never read or written, so the peer sees a connection that stays silent.
  peers_.push_back(std::move(peer));
  return true;
}

void SilentServer::close() {
  peers_.clear();
  // Closes the listener after the accepted connections.
  fd_ = UniqueFd();
}

}  // namespace ostrella::testing
