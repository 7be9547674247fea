// The client side of automation over the session bus: creating an object
// in a server process and the local stand-in whose calls travel to it on
// the object's own socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/dbus_remoting.h"
#include "platform/remote_bus.h"
#include "platform/remote_frame.h"

namespace ostrella::automation::dbus {

namespace {

using frame::Io;

// Waits until `fd` can be read, at most until `deadline`.
bool readableBy(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 24 * 3600 * 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A stand-in object: its calls go from the caller's thread straight to the
// object's thread in the server, on the object's own socket. The bus
// connection that created it stays open while it lives: when the bus goes
// away so does the server, and calls fail at once rather than race it.
class RemoteObject : public Object {
 public:
  RemoteObject(std::unique_ptr<sdbus::IConnection> conn, int busFd, UniqueFd socket, const ClientOptions& options)
      : conn_(std::move(conn)), busFd_(busFd), socket_(std::move(socket)), options_(options) {}

  ~RemoteObject() override {
    if (!socket_) return;
    // Ending our side ends the object; waiting for the server to close
    // its side keeps the end where it was: done when the last reference
    // goes, as in process.
    ::shutdown(socket_.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + options_.releaseTimeout;
    char ignored[64];
    while (readableBy(socket_.get(), deadline) && ::read(socket_.get(), ignored, sizeof ignored) > 0) {
    }
  }

  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    // An object takes one call at a time, as automation objects do; the
    // lock also keeps two threads' frames apart.
    std::lock_guard lock(mu_);
    if (!socket_ || busHungUp()) return lost("the object's bus has gone away");
    // Large strings are written from the arguments themselves.
    auto call = frame::encodeCallFrame(member, args);
    if (!call) return call.error();
    if (const Io r = frame::writeFrame(socket_.get(), *call); r != Io::kOk) return lost(r);
    std::string payload;
    // The wait bounds a hung server only: a server that dies closes the
    // socket at once.
    const frame::ReadDeadlines deadlines{std::chrono::steady_clock::now() + options_.callTimeout,
                                         options_.frameDeadline};
    if (const Io r = frame::readFrame(socket_.get(), payload, deadlines); r != Io::kOk) return lost(r);
    auto reply = frame::decodeReply(std::move(payload));
    if (!reply) return lost("malformed reply from the object's server");
    if (!reply->result) return reply->result.error();
    // The argument as passed in, before any change below: its text is
    // shared, not copied.
    if (reply->resultIsArgument) {
      if (*reply->resultIsArgument >= args.size()) return lost("malformed reply from the object's server");
      reply->result = args[*reply->resultIsArgument];
    }
    for (auto& [i, v] : reply->changed)
      if (i < args.size()) args[i] = std::move(v);
    return std::move(*reply->result);
  }

 private:
  bool busHungUp() const {
    pollfd p{busFd_, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
  }

  Error lost(std::string why) {
    socket_.reset();  // the stream is out of step or gone: no later call may use it
    return makeError(Error::Code::kUnavailable, std::move(why));
  }
  Error lost(Io r) {
    switch (r) {
      case Io::kTimedOut:
        socket_.reset();
        return makeError(Error::Code::kTimeout, "the object's server did not answer in time");
      case Io::kClosed: return lost("the object's server has gone away");
      case Io::kTooLarge: return lost("malformed reply from the object's server");
      default: return lost(std::string("object socket: ") + std::strerror(errno));
    }
  }

  std::mutex mu_;
  std::unique_ptr<sdbus::IConnection> conn_;
  const int busFd_;  // conn_'s socket, watched for the bus going away
  UniqueFd socket_;
  const ClientOptions options_;
};

// The bus connection and the socket of a new server object.
struct CreatedObject {
  std::unique_ptr<sdbus::IConnection> conn;
  int busFd = -1;  // conn's socket
  UniqueFd socket;
};

Result<CreatedObject> createObjectOnBus(const ServiceAddress& address, std::string_view progId,
                                        const ClientOptions& options) {
  CreatedObject created;
  try {
    created.conn = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return makeError(Error::Code::kUnavailable, "no session bus: " + e.getMessage());
  }
  try {
    auto factory = sdbus::createProxy(*created.conn, address.busName, address.objectPath);
    auto call = factory->createMethodCall(kInterface, "CreateObject");
    writeBytes(call, progId);
    auto reply = factory->callMethod(call, std::chrono::duration_cast<std::chrono::microseconds>(options.callTimeout));
    int received = -1;
    if (const int r = sd_bus_message_read(RawMessage::of(reply), "h", &received); r <= 0)
      return makeError(Error::Code::kUnavailable, "the server sent no object socket");
    // The message owns what it received; the object keeps a copy of its own.
    created.socket.reset(::fcntl(received, F_DUPFD_CLOEXEC, 3));
    if (!created.socket) return makeError(Error::Code::kUnavailable, std::string("dup: ") + std::strerror(errno));
    created.busFd = created.conn->getEventLoopPollData().fd;
  } catch (const sdbus::Error& e) {
    return fromBusError(e);
  }
  return created;
}

}  // namespace

Result<ObjectRef> createRemoteObject(const ServiceAddress& address, std::string_view progId,
                                     const ClientOptions& options) {
  auto created = createObjectOnBus(address, progId, options);
  if (!created) return created.error();
  return ObjectRef(std::make_shared<RemoteObject>(std::move(created->conn), created->busFd,
                                                 std::move(created->socket), options));
}

namespace internal {

Result<UniqueFd> createObjectSocket(const ServiceAddress& address, std::string_view progId) {
  auto created = createObjectOnBus(address, progId, ClientOptions{});
  if (!created) return created.error();
  return std::move(created->socket);
}

}  // namespace internal

}  // namespace ostrella::automation::dbus
