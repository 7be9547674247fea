// Automation over the session bus: the client's stand-in objects and the
// server's dispatch object, with sdbus-c++.
#include "platform/dbus_remoting.h"

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ascii.h"
#include "platform/remote_frame.h"

namespace ostrella::automation::dbus {

namespace {

using namespace std::string_view_literals;

constexpr const char* kInterface = "org.ostrella.Automation";
constexpr const char* kErrorPrefix = "org.ostrella.Automation.Error.";

// --- errors ---------------------------------------------------------------

struct CodeName {
  Error::Code code;
  const char* name;
};
constexpr CodeName kCodeNames[] = {
    {Error::Code::kFailed, "Failed"},         {Error::Code::kNotFound, "NotFound"},
    {Error::Code::kInvalidArgument, "InvalidArgument"}, {Error::Code::kUnavailable, "Unavailable"},
    {Error::Code::kTimeout, "Timeout"},       {Error::Code::kBusy, "Busy"},
};

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 if
// there is none (overlong forms, surrogates and code points past U+10FFFF are
// not well-formed).
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return n;
}

// An error's description as a D-Bus string, which must be UTF-8 without NUL:
// a description may quote a caller's bytes (a member name, a ProgID), and one
// the bus cannot carry would turn the error into a failed reply. Bytes that
// are not UTF-8, and NUL, show as U+FFFD; it is text for people.
std::string busText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = text.front() == '\0' ? 0 : utf8SequenceLength(text);
    if (n == 0) out += "\xEF\xBF\xBD";
    else out.append(text.data(), n);
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

sdbus::Error toBusError(const Error& e) {
  for (const auto& c : kCodeNames)
    if (c.code == e.code) return sdbus::Error(std::string(kErrorPrefix) + c.name, busText(e.message));
  return sdbus::Error(std::string(kErrorPrefix) + "Failed", busText(e.message));
}

// Our own error names carry the object's error; anything else (no reply,
// unknown service, spawn failure, lost connection) means no server answered.
Error fromBusError(const sdbus::Error& e) {
  const std::string& name = e.getName();
  if (name.rfind(kErrorPrefix, 0) == 0) {
    const std::string_view suffix = std::string_view(name).substr(std::string_view(kErrorPrefix).size());
    for (const auto& c : kCodeNames)
      if (suffix == c.name) return makeError(c.code, e.getMessage());
    return makeError(e.getMessage());
  }
  return makeError(Error::Code::kUnavailable, name + ": " + e.getMessage());
}

// --- D-Bus messages underneath the binding ---------------------------------

// The binding appends and reads an array element by element, a library call
// per byte, and has no plain way to pass a descriptor; sd-bus does both in
// one piece, so those go to the message underneath.
struct RawMessage : sdbus::Message {
  static sd_bus_message* of(const sdbus::Message& m) {
    return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_));
  }
};

void writeBytes(sdbus::Message& m, std::string_view bytes) {
  if (const int r = sd_bus_message_append_array(RawMessage::of(m), 'y', bytes.data(), bytes.size()); r < 0)
    throw sdbus::createError(-r, "cannot append a byte array");
}

std::string readBytes(sdbus::Message& m) {
  const void* data = nullptr;
  std::size_t size = 0;
  const int r = sd_bus_message_read_array(RawMessage::of(m), 'y', &data, &size);
  if (r < 0) throw sdbus::createError(-r, "cannot read a byte array");
  if (r == 0) throw sdbus::createError(EBADMSG, "a byte array is missing");
  return std::string(static_cast<const char*>(data), size);
}


// --- client ---------------------------------------------------------------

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
  RemoteObject(std::unique_ptr<sdbus::IConnection> conn, UniqueFd socket, const ClientOptions& options)
      : conn_(std::move(conn)), busFd_(conn_->getEventLoopPollData().fd), socket_(std::move(socket)),
        options_(options) {}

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
    auto call = frame::encodeCall(member, args);
    if (!call) return call.error();
    if (const Io r = frame::writeFrame(socket_.get(), *call); r != Io::kOk) return lost(r);
    std::string payload;
    // The wait bounds a hung server only: a server that dies closes the
    // socket at once.
    const frame::ReadDeadlines deadlines{std::chrono::steady_clock::now() + options_.callTimeout,
                                         options_.frameDeadline};
    if (const Io r = frame::readFrame(socket_.get(), payload, deadlines); r != Io::kOk) return lost(r);
    auto reply = frame::decodeReply(payload);
    if (!reply) return lost("malformed reply from the object's server");
    if (!reply->result) return reply->result.error();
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
  return ObjectRef(std::make_shared<RemoteObject>(std::move(created->conn), std::move(created->socket), options));
}

namespace internal {

Result<UniqueFd> createObjectSocket(const ServiceAddress& address, std::string_view progId) {
  auto created = createObjectOnBus(address, progId, ClientOptions{});
  if (!created) return created.error();
  return std::move(created->socket);
}

}  // namespace internal

// --- server ---------------------------------------------------------------

namespace {

void sendQuietly(const sdbus::MethodReply& reply) {
  try {
    reply.send();
  } catch (const sdbus::Error&) {
    // The caller is gone; nobody is left to tell.
  }
}

void replyError(const sdbus::MethodCall& call, const Error& e) { sendQuietly(call.createErrorReply(toBusError(e))); }

std::string errorFrame(const Error& e) {
  // Error texts are for people and stay the same whichever way they came.
  frame::Reply reply{makeError(e.code, busText(e.message)), {}};
  return *frame::encodeReply(reply);
}

// Runs one call frame on the object; the reply frame.
std::string runCall(Object& object, std::string_view payload) {
  auto call = frame::decodeCall(payload);
  if (!call) return errorFrame(call.error());
  std::vector<Variant>& args = call->args;
  const std::vector<Variant> before = args;
  auto result = object.invoke(call->member, args);
  if (!result) return errorFrame(result.error());
  frame::Reply reply{std::move(*result), {}};
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i >= before.size() || !(before[i] == args[i]))
      reply.changed.emplace_back(static_cast<std::uint32_t>(i), std::move(args[i]));
  auto out = frame::encodeReply(reply);
  return out ? std::move(*out) : errorFrame(out.error());
}

// Serves one object's calls from its socket, in order, until the client
// closes it (or dies). A client that stalls in the middle of a frame, or
// announces one larger than any call, loses the object: its stream is out
// of step, and the object's thread and memory are not its to hold.
void serveCalls(Object& object, int fd, std::chrono::milliseconds frameDeadline) {
  // A large call's room is not kept for the object's life.
  constexpr std::size_t kKeptRoom = 1024 * 1024;
  std::string payload;
  while (frame::readFrame(fd, payload, {std::nullopt, frameDeadline}) == Io::kOk) {
    std::string reply;
    try {
      reply = runCall(object, payload);
    } catch (...) {
      // Nothing may end the object's thread but its client.
      reply = errorFrame(makeError("the call failed unexpectedly"));
    }
    if (payload.capacity() > kKeptRoom) std::string().swap(payload);
    if (frame::writeFrame(fd, reply) != Io::kOk) return;
  }
}

}  // namespace

struct ObjectServer::Impl {
  ServiceAddress address;
  Options options;
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IObject> dispatch;

  std::mutex mu;
  std::condition_variable cv;
  int liveWorkers = 0;  // objects alive, each with its thread
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  bool leaving = false;
  UniqueFd wakeFd;  // eventfd that wakes the event loop

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd.get(), &one, sizeof one);
  }

  // Wakes the loop when a reply sent from an object's thread did not fit the
  // socket at once.
  void wakeIfOutputWaits() {
    try {
      if (conn->getEventLoopPollData().events & POLLOUT) wake();
    } catch (const sdbus::Error&) {
      wake();  // let the loop find out what is wrong
    }
  }

  // The event loop. Not the binding's own: CreateObject replies are sent
  // from the objects' threads, and a reply that does not fit the socket at
  // once waits in the connection's queue, where the binding's loop, asleep
  // in poll() for input only, would leave it. A thread that leaves output
  // queued wakes this loop, which then waits for the socket to take it.
  Status loop() {
    for (;;) {
      while (conn->processPendingRequest()) {
      }
      const auto pd = conn->getEventLoopPollData();
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wakeFd.get(), POLLIN, 0}};
      if (::poll(fds, 2, pd.getPollTimeout()) < 0 && errno != EINTR)
        return makeError(std::string("poll: ") + std::strerror(errno));
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wakeFd.get(), &count, sizeof count);
        std::lock_guard lock(mu);
        if (leaving) return {};
      }
    }
  }

  bool serves(std::string_view progId) const {
    for (const auto& p : options.progIds)
      if (ascii::equalsIgnoreCase(p, progId)) return true;
    return false;
  }

  void onCreate(sdbus::MethodCall call) {
    const std::string progId = readBytes(call);
    if (!serves(progId)) {
      replyError(call, makeError(Error::Code::kNotFound, "ActiveX component can't create object: " + progId));
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      replyError(call, makeError(std::string("socketpair: ") + std::strerror(errno)));
      return;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    {
      std::lock_guard lock(mu);
      ++liveWorkers;
    }
    cv.notify_all();
    // The object lives on a thread of its own: starting may be slow (it may
    // reach out to the network) and must not hold up other clients, and
    // its calls then run there, in order, beside other objects' calls.
    std::thread([this, call, progId, ours = std::move(ours), theirs = std::move(theirs)]() mutable {
      serveObject(call, progId, std::move(ours), std::move(theirs));
      {
        std::lock_guard lock(mu);
        if (--liveWorkers == 0) idleSince = std::chrono::steady_clock::now();
      }
      cv.notify_all();
    }).detach();
  }

  void serveObject(const sdbus::MethodCall& call, const std::string& progId, UniqueFd ours,
                   UniqueFd theirs) {
    try {
      auto object = automation::createObject(progId);
      if (!object) {
        replyError(call, object.error());
      } else {
        {
          // The message takes a copy of the client's end and holds it while
          // it lives: both copies must be gone before serving, or the
          // client's going away would never show as end of file here.
          auto reply = call.createReply();
          if (const int r = sd_bus_message_append(RawMessage::of(reply), "h", theirs.get()); r < 0)
            throw sdbus::createError(-r, "cannot append the object's socket");
          theirs.reset();
          sendQuietly(reply);
        }
        wakeIfOutputWaits();
        serveCalls(**object, ours.get(), options.frameDeadline);
        object->reset();  // the object's end runs here, on its thread
      }
    } catch (const sdbus::Error& e) {
      replyError(call, makeError(e.getName() + ": " + e.getMessage()));
    } catch (...) {
      // Nothing may end the process from an object's thread.
    }
    wakeIfOutputWaits();
  }

  // Waits, off the event loop, until no object has existed for idleExit.
  void watchIdle() {
    std::unique_lock lock(mu);
    for (;;) {
      if (leaving) return;
      if (liveWorkers > 0) {
        cv.wait(lock, [&] { return leaving || liveWorkers == 0; });
        continue;
      }
      const auto deadline = idleSince + options.idleExit;
      if (cv.wait_until(lock, deadline, [&] { return leaving || liveWorkers > 0; })) continue;
      leaving = true;
      lock.unlock();
      wake();
      return;
    }
  }
};

ObjectServer::ObjectServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ObjectServer::~ObjectServer() = default;

Result<std::unique_ptr<ObjectServer>> ObjectServer::start(const ServiceAddress& address, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->options = std::move(options);
  Impl* self = impl.get();
  impl->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wakeFd) return makeError(std::string("eventfd: ") + std::strerror(errno));
  try {
    impl->conn = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return makeError(Error::Code::kUnavailable, "no session bus: " + e.getMessage());
  }
  try {
    impl->dispatch = sdbus::createObject(*impl->conn, address.objectPath);
    impl->dispatch->registerMethod(kInterface, "CreateObject", "ay", "h",
                                   [self](sdbus::MethodCall call) { self->onCreate(std::move(call)); });
    impl->dispatch->finishRegistration();
  } catch (const sdbus::Error& e) {
    return makeError(e.getName() + ": " + e.getMessage());
  }
  try {
    impl->conn->requestName(address.busName);
  } catch (const sdbus::Error& e) {
    return makeError(Error::Code::kBusy, "cannot own " + address.busName + ": " + e.getMessage());
  }
  return std::unique_ptr<ObjectServer>(new ObjectServer(std::move(impl)));
}

Status ObjectServer::run() {
  Impl& s = *impl_;
  bool named = true;
  try {
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        s.leaving = false;
      }
      std::thread watcher([&s] { s.watchIdle(); });
      Status looped;
      try {
        looped = s.loop();
      } catch (const sdbus::Error&) {
        {
          std::lock_guard lock(s.mu);
          s.leaving = true;
        }
        s.cv.notify_all();
        watcher.join();
        throw;
      }
      if (!looped) {
        {
          std::lock_guard lock(s.mu);
          s.leaving = true;
        }
        s.cv.notify_all();
      }
      watcher.join();
      if (!looped) return looped;
      // Idle: give the name up first, so new requests start a new server,
      // then serve whatever was sent to this one before that.
      if (named) {
        s.conn->releaseName(s.address.busName);
        named = false;
      }
      while (s.conn->processPendingRequest()) {
      }
      std::lock_guard lock(s.mu);
      if (s.liveWorkers == 0) return {};
      // A late request created an object: serve it (without the name) until
      // idle again.
    }
  } catch (const sdbus::Error& e) {
    return makeError(e.getName() + ": " + e.getMessage());
  }
}

}  // namespace ostrella::automation::dbus
