// What client tests against a live peer share: a local HTTP server of the
// test's own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace ostrella::testing {

// An httplib server of the test's own on 127.0.0.1 at a free port, run on a
// thread until destroyed.
class InProcessServer {
 public:
  InProcessServer() = default;
  ~InProcessServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Starts serving the routes set on `server`; returns the base URL.
  std::string start() {
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);  // no 40 ms Nagle wait per answer
    server.set_keep_alive_timeout(1);  // idle connections must not hold up stop()
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    if (!eventually([this] { return server.is_running(); })) throw std::runtime_error("the server did not start");
    return baseUrl();
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ostrella::testing
