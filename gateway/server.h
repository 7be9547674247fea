// The reference gateway's HTTP server: the SOAP endpoint, its description
// and the site's pages, over HTTP/1.1 with keep-alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gateway/soap_service.h"
#include "gateway/vote_store.h"
#include "platform/result.h"

namespace ostrella::gateway {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  std::size_t maxRequestBytes = 16 * 1024 * 1024;
  // A whole request, from its first byte to its last, must arrive within
  // this time; a slower one is answered 408 and its connection closed.
  std::chrono::milliseconds requestTimeout{30'000};
  // A kept-alive connection that sends nothing for this long is closed.
  std::chrono::milliseconds keepAliveTimeout{5'000};
  // Threads that read, answer and write; a connection that waits for its
  // client holds none.
  int threads = 8;
  // Addresses of reverse proxies (nginx) whose X-Real-IP field names the
  // client, for the per-address rate limit; from any other peer the field
  // is ignored.
  std::vector<std::string> trustedProxies;
  // Every answer waits this long before it is sent, without holding a
  // thread: a stand-in for a service far away on the network (tests and
  // benchmarks of callers that must not wait for it one call at a time).
  std::chrono::milliseconds responseDelay{0};
  ServiceOptions service;
};

class Server {
 public:
  Server(VoteStore& store, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; returns the port it got.
  Result<int> bind();
  // Serves until stop(); returns at once when bind() failed.
  void run();
  // Thread-safe; makes run() return.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrella::gateway
