// The proxy's connection to a real POP3 server.
#include "oe_bridge/server_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "oe_bridge/tls_util.h"
#include "platform/poll_deadline.h"

namespace ostrella::oe {

namespace {

using Clock = std::chrono::steady_clock;

// One client context per trust store: the store is read once, and a test
// that points SSL_CERT_FILE at its own CA gets a context of its own.
SSL_CTX* clientContext() {
  // Sessions on different threads may open links at the same moment; the mutex guards the map they
  // share.
  static std::mutex mu;
  // Never destroyed: the contexts live as long as the process.
  static auto* contexts = new std::map<std::string, SSL_CTX*>;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // Both variables are joined with a newline, so each distinct pair of trust-store settings gets
  // its own context; an unset variable counts as empty.
  const std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  std::lock_guard lock(mu);
  if (auto it = contexts->find(key); it != contexts->end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // TLS 1.2 is the oldest version offered; with SSL_VERIFY_PEER and no callback, a server
  // certificate that fails verification ends the handshake.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx);
  // Partial writes let SSL_write report fewer bytes than asked, as send does on the plain path; a
  // moving write buffer lets a retried write pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  contexts->emplace(key, ctx);
  return ctx;
}

// sizeof(in6_addr) is 16 bytes, room for either family's binary form; only whether inet_pton
// succeeds matters.
bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Connects to the first address of `address` that answers; none with the
// reason in `why` when none does (or when `cancelFd` asks to give up).
UniqueFd connectTo(const ServerAddress& address, Clock::time_point deadline, int cancelFd, std::string& why) {
  // AF_UNSPEC returns both IPv4 and IPv6 addresses, which are tried in the order getaddrinfo
  // gives.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &list);
      rc != 0) {
    // With EAI_SYSTEM the reason is in errno; for any other code gai_strerror describes it.
    why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  UniqueFd fd;
  // The loop stops at the first connected socket; each failure empties fd and overwrites why, so
  // when every address fails, why names the last one. All attempts share one deadline.
  for (addrinfo* ai = list; ai && !fd; ai = ai->ai_next) {
    fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      why = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) break;
    int err = errno;
    // A non-blocking connect returns EINPROGRESS; writability then means it has finished, and
    // SO_ERROR says whether it succeeded (0) or why not.
    if (err == EINPROGRESS) {
      socklen_t len = sizeof err;
      const Readiness ready = waitReady(fd.get(), POLLOUT, deadline, cancelFd);
      // Cancellation ends the whole search, while a timeout only fails this address and moves on
      // to the next.
      if (ready == Readiness::kCancelled) {
        why = "given up";
        return {};
      }
      if (ready != Readiness::kReady)
        err = ETIMEDOUT;
      else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    }
    if (err != 0) {
      why = std::strerror(err);
      fd.reset();
    }
  }
  if (fd) {
    // TCP_NODELAY sends short command lines at once instead of holding them back to be combined.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

std::string displayAddress(const ServerAddress& address) {
  // A colon in the host can only mean an IPv6 address, so it is bracketed: "::1" with port 110
  // shows as "[::1]:110".
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

void ServerLink::SslDeleter::operator()(void* p) const { SSL_free(static_cast<SSL*>(p)); }

ServerLink::~ServerLink() {
  // A single SSL_shutdown call, its result unchecked, comes before freeing; the socket itself
  // closes afterwards, when fd_ is destroyed.
  if (ssl_) SSL_shutdown(static_cast<SSL*>(ssl_.get()));  // best effort close_notify
  ssl_.reset();
}

// tlsTransferResult turns SSL's return code into a byte count plus the direction TLS is waiting
// on; both flags are rewritten on every TLS call.
long ServerLink::ioResult(int rc) {
  TlsWant want;
  const long n = tlsTransferResult(ssl_.get(), rc, want);
  wantRead_ = want == TlsWant::kRead;
  wantWrite_ = want == TlsWant::kWrite;
  return n;
}

long ServerLink::read(char* data, std::size_t size) {
  // SSL_read takes an int, so each request is capped at 2^30 bytes.
  if (ssl_) return ioResult(SSL_read(static_cast<SSL*>(ssl_.get()), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30))));
  for (;;) {
    const auto n = ::recv(fd_.get(), data, size, 0);
    // recv returning 0 (the server closed) falls through to -1 with the errors; this method
    // returns 0 only for "would block", with wantRead_ set.
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wantRead_ = true;
      return 0;
    }
    return -1;
  }
}

long ServerLink::write(const char* data, std::size_t size) {
  if (ssl_) return ioResult(SSL_write(static_cast<SSL*>(ssl_.get()), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30))));
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE.
    const auto n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wantWrite_ = true;
      return 0;
    }
    return -1;
  }
}

// Bytes TLS has already decrypted do not make the socket readable, so a poll loop has to check
// this before it waits.
bool ServerLink::hasBuffered() const { return ssl_ && SSL_pending(static_cast<SSL*>(ssl_.get())) > 0; }

Result<std::unique_ptr<ServerLink>> ServerLink::open(const ServerAddress& address, std::chrono::milliseconds timeout,
                                                     Failure* failure, int cancelFd) {
  // One deadline covers connecting, STLS, the handshake and the greeting together.
  const auto deadline = Clock::now() + timeout;
  auto fail = [&](std::string reason) -> Result<std::unique_ptr<ServerLink>> {
    // The reason also goes to the caller's Failure when one is passed; every failure here has the
    // code kUnavailable.
    if (failure) *failure = {reason};
    return makeError(Error::Code::kUnavailable, std::move(reason));
  };
  const std::string where = displayAddress(address);
  std::unique_ptr<ServerLink> link(new ServerLink);
  std::string why;
  link->fd_ = connectTo(address, deadline, cancelFd, why);
  if (!link->fd_) return fail("[SYS/TEMP] cannot reach " + where + ": " + why);

  // Every wait ends at the deadline or when the caller gives up.
  auto waitFor = [&](short events) {
    return waitReady(link->fd_.get(), events, deadline, cancelFd) == Readiness::kReady;
  };
  // Reads one line (up to CR LF, at most 2048 bytes kept) within the
  // deadline; the greeting read also ends when the server closes.
  auto readLine = [&](std::string& line) -> bool {
    line.clear();
    for (;;) {
      if (const auto crlf = line.find("\r\n"); crlf != std::string::npos) {
        // Bytes after the first CR LF are kept in early_, so the caller still has whatever the
        // server sent right after the line.
        link->early_ = line.substr(crlf + 2);
        line.resize(crlf + 2);
        return true;
      }
      char buf[512];
      const long n = link->read(buf, sizeof buf);
      // A closed or failed connection ends the line with whatever has arrived, so only a timeout
      // or cancellation counts as failure.
      if (n < 0) return true;
      if (n > 0) {
        // Input past 2048 bytes is dropped, so the kept text stays below 2048 plus one 512-byte
        // read.
        if (line.size() < 2048) line.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A TLS read may have to write first, and a TLS write may have to read, so the wait follows
      // what the link says it wants.
      if (!waitFor(link->wantsWrite() ? POLLOUT : POLLIN)) return false;
    }
  };
  auto writeAll = [&](std::string_view text) -> bool {
    while (!text.empty()) {
      const long n = link->write(text.data(), text.size());
      if (n < 0) return false;
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (!waitFor(link->wantsRead() ? POLLIN : POLLOUT)) return false;
    }
    return true;
  };
  auto startTls = [&]() -> Result<void> {
    SSL_CTX* ctx = clientContext();
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl) return makeError("[SYS/PERM] TLS is not available: " + tlsErrorText());
    link->ssl_.reset(ssl);
    SSL_set_fd(ssl, link->fd_.get());
    // An IP literal is checked against the certificate's IP entries and gets no SNI, which carries
    // host names only; a host name is sent as SNI and matched with SSL_set1_host.
    if (isIpLiteral(address.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str());
    } else {
      // SNI; the macro for this would be an old-style cast.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(address.host.c_str()));
      SSL_set1_host(ssl, address.host.c_str());
    }
    for (;;) {
      const int rc = SSL_connect(ssl);
      if (rc == 1) return {};
      const int err = SSL_get_error(ssl, rc);
      // The socket is non-blocking, so the handshake resumes after each wait until it completes,
      // fails or runs out of time.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
          return makeError(Error::Code::kTimeout, "[SYS/TEMP] TLS handshake with " + address.host + " timed out");
        continue;
      }
      // A rejected certificate is reported as permanent with its verification reason, ahead of the
      // general handshake error.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        return makeError("[SYS/PERM] TLS certificate of " + address.host + " not accepted: " +
                         X509_verify_cert_error_string(verify));
      // A connection that ends in the handshake may do better next time; a
      // handshake the server refuses will not.
      const bool refused = ERR_peek_error() != 0;
      return makeError(std::string(refused ? "[SYS/PERM]" : "[SYS/TEMP]") + " TLS handshake with " + address.host +
                       " failed: " + tlsErrorText());
    }
  };

  std::string line;
  if (address.security == ServerSecurity::kStls) {
    if (!readLine(line)) return fail("[SYS/TEMP] no greeting from " + where + " in time");
    if (!writeAll("STLS\r\n") || !readLine(line)) return fail("[SYS/TEMP] no answer to STLS from " + where);
    // Only an +OK answer leads on to TLS; any other answer ends here with a permanent error.
    if (!line.starts_with("+OK")) return fail("[SYS/PERM] Server " + address.host + " refused STLS");
    // Plain bytes that came after the +OK line cannot belong to the TLS session, so they are
    // dropped before the handshake.
    link->early_.clear();
  }
  if (address.security != ServerSecurity::kPlain) {
    if (auto tls = startTls(); !tls) return fail(tls.error().message);
  }
  // For STLS the greeting was already read before the upgrade; plain and TLS links read it now,
  // after the handshake in the TLS case. The greeting line is consumed here, and only bytes after
  // it stay in early_.
  if (address.security != ServerSecurity::kStls && !readLine(line))
    return fail("[SYS/TEMP] no greeting from " + where + " in time");
  return link;
}

}  // namespace ostrella::oe
