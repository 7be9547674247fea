// The proxy's connection to the mail program.
#include "oe_bridge/client_link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "oe_bridge/tls_util.h"
#include "platform/poll_deadline.h"

namespace ostrella::oe {

Result<std::shared_ptr<ClientTlsContext>> ClientTlsContext::create(const ProxyCertificate& certificate) {
  std::shared_ptr<ClientTlsContext> out(new ClientTlsContext);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return makeError("TLS is not available: " + tlsErrorText());
  out->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let SSL_write report fewer bytes than asked, like the plain send path does, and
  // the moving-buffer mode allows a retried write to pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // No session cache or tickets: each mail program's visit is one
  // connection, and nothing about it needs to outlive it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // A ticket count of zero keeps TLS 1.3 from sending session tickets after the handshake, which
  // the option above does not cover.
  SSL_CTX_set_num_tickets(ctx, 0);
  // The chain and the key are loaded and then checked to belong together; whichever step fails,
  // the error names the certificate file and carries the TLS library's queued error text.
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate.certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return makeError("cannot use " + certificate.certificateFile.string() + ": " + tlsErrorText());
  // The context is stored in `out` before any check that can fail, so an early return frees it
  // through the destructor.
  return out;
}

ClientTlsContext::~ClientTlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

void ClientLink::SslDeleter::operator()(void* p) const { SSL_free(static_cast<SSL*>(p)); }

ClientLink::~ClientLink() { close(); }

// The link first closes its own TLS session and socket so that neither leaks, then takes over the
// other's; the wait events are plain values and are copied.
ClientLink& ClientLink::operator=(ClientLink&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    ssl_ = std::move(other.ssl_);
    readWait_ = other.readWait_;
    writeWait_ = other.writeWait_;
  }
  return *this;
}

void ClientLink::close() {
  // A plain connection leaves the TLS library alone: its first use would set
  // the library up on this thread, and a session that ends while the process
  // exits would then run into the library's clean-up.
  if (ssl_) {
    // Called at most once and its result is ignored; the socket is non-blocking, so this sends
    // close_notify if it can and never waits for the peer's reply.
    if (fd_) SSL_shutdown(static_cast<SSL*>(ssl_.get()));  // best effort close_notify
    // Drops whatever the shutdown queued, so a later tlsErrorText on this thread does not report
    // it.
    ERR_clear_error();
  }
  // The TLS session is freed before the socket it uses is closed.
  ssl_.reset();
  fd_.reset();
}

Status ClientLink::startTls(const ClientTlsContext& context, std::chrono::steady_clock::time_point deadline,
                            int cancelFd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context.ctx_));
  if (!ssl) return makeError("TLS is not available: " + tlsErrorText());
  // From here `ssl_` owns the session, so secure() is true even when the handshake below fails.
  ssl_.reset(ssl);
  SSL_set_fd(ssl, fd_.get());
  // Each SSL_accept advances the handshake as far as the non-blocking socket allows; WANT_READ
  // waits for POLLIN, WANT_WRITE for POLLOUT, and any other error ends the handshake.
  for (;;) {
    const int rc = SSL_accept(ssl);
    if (rc == 1) return {};
    const int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      return makeError("TLS handshake with the mail program failed: " + tlsErrorText());
    const Readiness ready = waitReady(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, cancelFd);
    if (ready == Readiness::kCancelled) return makeError("TLS handshake given up");
    if (ready != Readiness::kReady)
      return makeError(Error::Code::kTimeout, "TLS handshake with the mail program timed out");
  }
}

// For example, an SSL_write that must first read from the peer sets writeWait_ to POLLIN, so the
// relay polls the socket for input before it retries the write.
long ClientLink::tlsResult(int rc, short& wait, short usual) {
  TlsWant want;
  const long n = tlsTransferResult(ssl_.get(), rc, want);
  wait = want == TlsWant::kRead ? POLLIN : want == TlsWant::kWrite ? POLLOUT : usual;
  return n;
}

long ClientLink::read(char* data, std::size_t size) {
  // The size is capped to fit the int that SSL_read takes: a 3 GiB buffer is read at most 1 GiB at
  // a time.
  const int most = static_cast<int>(std::min<std::size_t>(size, std::size_t{1} << 30));
  if (ssl_) return tlsResult(SSL_read(static_cast<SSL*>(ssl_.get()), data, most), readWait_, POLLIN);
  for (;;) {
    const auto n = ::recv(fd_.get(), data, size, 0);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the connection, which falls through to -1; a busy
    // socket gives 0 for "try again".
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

long ClientLink::write(const char* data, std::size_t size) {
  // An empty write returns at once, so it never reaches SSL_write or send.
  if (size == 0) return 0;
  const int most = static_cast<int>(std::min<std::size_t>(size, std::size_t{1} << 30));
  if (ssl_) return tlsResult(SSL_write(static_cast<SSL*>(ssl_.get()), data, most), writeWait_, POLLOUT);
  for (;;) {
    // MSG_NOSIGNAL makes a peer that has gone away give EPIPE, and so -1, instead of a SIGPIPE.
    const auto n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// poll() cannot see bytes that TLS has already decrypted, so the caller must keep reading while
// this is true.
bool ClientLink::hasBuffered() const { return ssl_ && SSL_pending(static_cast<SSL*>(ssl_.get())) > 0; }

}  // namespace ostrella::oe
