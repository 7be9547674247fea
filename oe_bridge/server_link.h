// The proxy's connection to a real POP3 server: TCP, optionally TLS from the
// first byte or after STLS, with the certificate verified against the
// system trust store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "oe_bridge/server_address.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace ostrella::oe {

// "host:port" as a user writes it, an IPv6 address in brackets.
std::string displayAddress(const ServerAddress& address);

class ServerLink {
 public:
  struct Failure {
    // What the client is told after "-ERR " (and the log gets), with RFC
    // 3206's code first: "[SYS/TEMP]" and the server as the user typed it
    // when the server cannot be reached, does not greet or the handshake
    // is cut off; "[SYS/PERM]" when the server refuses STLS or TLS, or its
    // certificate is not accepted.
    std::string reason;
  };

  // Connects, upgrades or wraps the connection as `address` asks and reads
  // the server's greeting line (which the client never sees); all within
  // `timeout`, and given up as soon as `cancelFd` (when not negative)
  // becomes readable. Name resolution is not bounded by either. On success
  // the link is non-blocking.
  static Result<std::unique_ptr<ServerLink>> open(const ServerAddress& address, std::chrono::milliseconds timeout,
                                                  Failure* failure, int cancelFd = -1);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  int fd() const { return fd_.get(); }

  // Non-blocking transfer: a count of bytes, 0 for "try again when the
  // socket is ready" (see wantsRead/wantsWrite), -1 for closed or failed.
  long read(char* data, std::size_t size);
  long write(const char* data, std::size_t size);
  // Bytes TLS has decrypted but not handed out yet.
  bool hasBuffered() const;
  // What the last "try again" waits for (TLS may need to write to read).
  bool wantsRead() const { return wantRead_; }
  bool wantsWrite() const { return wantWrite_; }
  // Bytes read past the greeting (normally none).
  std::string takeEarlyBytes() { return std::move(early_); }

 private:
  ServerLink() = default;
  long ioResult(int rc);

  UniqueFd fd_;
  struct SslDeleter {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, SslDeleter> ssl_;
  bool wantRead_ = false, wantWrite_ = false;
  std::string early_;
};

}  // namespace ostrella::oe
