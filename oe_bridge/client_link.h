// The proxy's connection to the mail program: plain, or TLS once the mail
// program has asked for STLS, with the user's own proxy certificate.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "oe_bridge/proxy_certificate.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace ostrella::oe {

// The TLS server side every session of a proxy shares: the certificate and
// its key, read once.
class ClientTlsContext {
 public:
  // Returns a context that shows `certificate`; fails when its files cannot
  // be read or used.
  static Result<std::shared_ptr<ClientTlsContext>> create(const ProxyCertificate& certificate);
  ~ClientTlsContext();
  ClientTlsContext(const ClientTlsContext&) = delete;
  ClientTlsContext& operator=(const ClientTlsContext&) = delete;

 private:
  friend class ClientLink;
  ClientTlsContext() = default;
  void* ctx_ = nullptr;  // SSL_CTX
};

class ClientLink {
 public:
  ClientLink() = default;
  // Takes the accepted, non-blocking socket.
  explicit ClientLink(UniqueFd fd) : fd_(std::move(fd)) {}
  ~ClientLink();
  ClientLink(ClientLink&&) noexcept = default;
  ClientLink& operator=(ClientLink&&) noexcept;
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  int fd() const { return fd_.get(); }
  bool secure() const { return static_cast<bool>(ssl_); }
  // Ends TLS (best effort) and closes the socket.
  void close();
  // The plain socket, for a connection that was never used otherwise.
  UniqueFd releaseSocket() { return std::move(fd_); }

  // Runs the server side of the TLS handshake on the socket, waiting at
  // most until `deadline` and giving up as soon as `cancelFd` (when not
  // negative) becomes readable. On failure the connection is unusable.
  Status startTls(const ClientTlsContext& context, std::chrono::steady_clock::time_point deadline, int cancelFd);

  // Non-blocking transfer: a count of bytes, 0 for "try again when the
  // socket is ready" (see readWaitsFor/writeWaitsFor), -1 for closed or
  // failed.
  long read(char* data, std::size_t size);
  long write(const char* data, std::size_t size);
  // Bytes TLS has decrypted but not handed out yet.
  bool hasBuffered() const;
  // The poll() events that a read, or a write, waits for to go on: POLLIN
  // and POLLOUT, unless TLS needs the other way round for the time being.
  // Kept apart, so that a side the relay does not read now is not polled.
  short readWaitsFor() const { return readWait_; }
  short writeWaitsFor() const { return writeWait_; }

 private:
  // A TLS read's or write's result; sets `wait` to what it waits for
  // (`usual` unless TLS needs the other way).
  long tlsResult(int rc, short& wait, short usual);

  UniqueFd fd_;
  struct SslDeleter {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, SslDeleter> ssl_;
  short readWait_ = POLLIN, writeWait_ = POLLOUT;
};

}  // namespace ostrella::oe
