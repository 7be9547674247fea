// A listener on a free 127.0.0.1 port that takes connections and never
// answers: a server that does not greet, a port some other program holds, a
// service that hangs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/unique_fd.h"

namespace ostrella::testing {

// A listening socket on a free 127.0.0.1 port (set in `port`); throws when
// it cannot listen.
UniqueFd listenOnLoopback(std::uint16_t& port);

class SilentServer {
 public:
  // Listens on 127.0.0.1 port 0; throws when it cannot.
  SilentServer();
  std::uint16_t port() const { return port_; }
  // Takes the next connection (bounded) and keeps it open; false when none
  // came.
  bool accept();
  // Closes the listener and every connection: a connection still waiting to
  // be accepted is reset.
  void close();

 private:
  std::uint16_t port_ = 0;  // before fd_: set while fd_ is made
  UniqueFd fd_;
  std::vector<UniqueFd> peers_;
};

}  // namespace ostrella::testing
