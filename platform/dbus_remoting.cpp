// Automation over the session bus: the client's stand-in objects and the
// server's dispatch object, with sdbus-c++.
#include "platform/dbus_remoting.h"

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ascii.h"

namespace ostrella::automation::dbus {

namespace {

using namespace std::string_view_literals;

constexpr const char* kInterface = "org.ostrella.Automation";
constexpr const char* kErrorPrefix = "org.ostrella.Automation.Error.";
// Calls may wait for a slow reporting service; a server that dies closes
// its sockets at once, so these only bound a hung server.
constexpr auto kCallTimeout = std::chrono::minutes(2);
constexpr auto kReleaseTimeout = std::chrono::seconds(10);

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

// --- a descriptor we own ----------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// --- frames on an object's socket ------------------------------------------
// Each object's calls travel on a socket pair of its own, straight between
// the client and the object's thread: through the bus daemon every call woke
// five threads in three processes, on the socket it wakes two. A frame is a
// 32-bit length and that many bytes; all numbers are little-endian.
//   call:  member (bytes), u32 argument count, the arguments
//   reply: u8 0, the result, u32 changed count, (u32 index, value) each
//          (only the arguments the member changed, its by-reference ones,
//          come back: a 10 KB message sent back unchanged would double
//          every check's traffic)
//      or: u8 1, u8 error code, message (bytes)
// Bytes are a u32 length and the bytes as they are (NUL and 8-bit bytes
// included). A value is a u8 tag (the Variant type) and then: nothing
// (empty), u8 (bool), i16, i32, bytes (string), u32 count and bytes each
// (string array); objects do not cross processes.

// Anything larger is not a call of ours: the peer is broken or hostile.
constexpr std::uint32_t kMaxFrame = 256u * 1024 * 1024;

class FrameWriter {
 public:
  FrameWriter() { out_.assign(4, '\0'); }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { u8(v & 0xFF), u8(v >> 8); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(std::string_view b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.append(b);
  }
  Status value(const Variant& v) {
    if (v.type() == Variant::Type::kObject)
      return makeError(Error::Code::kInvalidArgument, "Type mismatch: an object cannot be passed to another process");
    u8(static_cast<std::uint8_t>(v.type()));
    switch (v.type()) {
      case Variant::Type::kEmpty: break;
      case Variant::Type::kBool: u8(v.asBool() ? 1 : 0); break;
      case Variant::Type::kInt16: u16(static_cast<std::uint16_t>(*v.toInt16())); break;
      case Variant::Type::kInt32: u32(static_cast<std::uint32_t>(v.asInt32())); break;
      case Variant::Type::kString: bytes(v.asString()); break;
      case Variant::Type::kStringArray:
        u32(static_cast<std::uint32_t>(v.asStringArray().size()));
        for (const auto& e : v.asStringArray()) bytes(e);
        break;
      case Variant::Type::kObject: break;
    }
    return {};
  }
  // The finished frame, its length filled in.
  Result<std::string> frame() {
    const std::size_t length = out_.size() - 4;
    if (length > kMaxFrame) return makeError(Error::Code::kInvalidArgument, "a call's values are too large");
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Reads a frame's fields; any read past the end leaves it failed for good.
class FrameReader {
 public:
  explicit FrameReader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return in_.empty(); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint16_t u16() {
    const auto b = take(2);
    return static_cast<std::uint16_t>(byte(b, 0) | byte(b, 1) << 8);
  }
  std::uint32_t u32() {
    const auto b = take(4);
    return byte(b, 0) | byte(b, 1) << 8 | byte(b, 2) << 16 | byte(b, 3) << 24;
  }
  std::string bytes() { return std::string(take(u32())); }
  Variant value() {
    switch (u8()) {
      case static_cast<std::uint8_t>(Variant::Type::kEmpty): return Variant();
      case static_cast<std::uint8_t>(Variant::Type::kBool): return Variant(u8() != 0);
      case static_cast<std::uint8_t>(Variant::Type::kInt16): return Variant(static_cast<std::int16_t>(u16()));
      case static_cast<std::uint8_t>(Variant::Type::kInt32): return Variant(static_cast<std::int32_t>(u32()));
      case static_cast<std::uint8_t>(Variant::Type::kString): return Variant(bytes());
      case static_cast<std::uint8_t>(Variant::Type::kStringArray): {
        const std::uint32_t count = u32();
        std::vector<std::string> items;
        for (std::uint32_t i = 0; i < count && ok_; ++i) items.push_back(bytes());
        return Variant(std::move(items));
      }
      default: ok_ = false; return Variant();
    }
  }

 private:
  static std::uint32_t byte(std::string_view b, std::size_t i) {
    return i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
  }
  std::string_view take(std::size_t n) {
    if (!ok_ || n > in_.size()) {
      ok_ = false;
      in_ = {};
      return "\0\0\0\0"sv.substr(0, std::min<std::size_t>(n, 4));
    }
    auto part = in_.substr(0, n);
    in_.remove_prefix(n);
    return part;
  }
  std::string_view in_;
  bool ok_ = true;
};

enum class Io { kOk, kClosed, kTimedOut, kFailed };

Io writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a signal.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kFailed;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Io::kOk;
}

Io readAll(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Io::kTimedOut
                      : errno == ECONNRESET                   ? Io::kClosed
                                                              : Io::kFailed;
    if (n == 0) return Io::kClosed;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::kOk;
}

// Reads one frame's payload into `frame`.
Io readFrame(int fd, std::string& frame) {
  char header[4];
  if (const Io r = readAll(fd, header, 4); r != Io::kOk) return r;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  if (length > kMaxFrame) return Io::kFailed;
  frame.resize(length);
  return readAll(fd, frame.data(), length);
}

// --- client ---------------------------------------------------------------

void setReceiveTimeout(int fd, std::chrono::seconds timeout) {
  const timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A stand-in object: its calls go from the caller's thread straight to the
// object's thread in the server, on the object's own socket. The bus
// connection that created it stays open while it lives: when the bus goes
// away so does the server, and calls fail at once rather than race it.
class RemoteObject : public Object {
 public:
  RemoteObject(std::unique_ptr<sdbus::IConnection> conn, int busFd, Fd socket)
      : conn_(std::move(conn)), busFd_(busFd), socket_(std::move(socket)) {}

  ~RemoteObject() override {
    if (!socket_) return;
    // Ending our side ends the object; waiting for the server to close
    // its side keeps the end where it was: done when the last reference
    // goes, as in process.
    ::shutdown(socket_.get(), SHUT_WR);
    setReceiveTimeout(socket_.get(), kReleaseTimeout);
    char ignored[64];
    while (::read(socket_.get(), ignored, sizeof ignored) > 0) {
    }
  }

  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    // An object takes one call at a time, as automation objects do; the
    // lock also keeps two threads' frames apart.
    std::lock_guard lock(mu_);
    if (!socket_ || busHungUp()) return lost("the object's bus has gone away");
    FrameWriter call;
    call.bytes(member);
    call.u32(static_cast<std::uint32_t>(args.size()));
    for (const auto& a : args)
      if (auto st = call.value(a); !st) return st.error();
    auto frame = call.frame();
    if (!frame) return frame.error();
    if (const Io r = writeAll(socket_.get(), *frame); r != Io::kOk) return lost(r);
    std::string reply;
    if (const Io r = readFrame(socket_.get(), reply); r != Io::kOk) return lost(r);
    return readReply(reply, args);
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
    if (r == Io::kTimedOut) {
      socket_.reset();
      return makeError(Error::Code::kTimeout, "the object's server did not answer in time");
    }
    if (r == Io::kClosed) return lost("the object's server has gone away");
    return lost(std::string("object socket: ") + std::strerror(errno));
  }

  Result<Variant> readReply(std::string_view payload, std::vector<Variant>& args) {
    FrameReader in(payload);
    if (in.u8() != 0) {
      const std::uint8_t code = in.u8();
      std::string message = in.bytes();
      if (!in.ok()) return lost("malformed reply from the object's server");
      for (const auto& c : kCodeNames)
        if (static_cast<std::uint8_t>(c.code) == code) return makeError(c.code, std::move(message));
      return makeError(std::move(message));
    }
    Variant result = in.value();
    const std::uint32_t changed = in.u32();
    std::vector<std::pair<std::uint32_t, Variant>> updates;
    for (std::uint32_t n = 0; n < changed && in.ok(); ++n) {
      const std::uint32_t i = in.u32();
      updates.emplace_back(i, in.value());
    }
    if (!in.ok() || !in.atEnd()) return lost("malformed reply from the object's server");
    for (auto& [i, v] : updates)
      if (i < args.size()) args[i] = std::move(v);
    return result;
  }

  std::mutex mu_;
  std::unique_ptr<sdbus::IConnection> conn_;
  const int busFd_;  // conn_'s socket, watched for the bus going away
  Fd socket_;
};

}  // namespace

Result<ObjectRef> createRemoteObject(const ServiceAddress& address, std::string_view progId) {
  std::unique_ptr<sdbus::IConnection> conn;
  try {
    conn = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return makeError(Error::Code::kUnavailable, "no session bus: " + e.getMessage());
  }
  try {
    auto factory = sdbus::createProxy(*conn, address.busName, address.objectPath);
    auto call = factory->createMethodCall(kInterface, "CreateObject");
    writeBytes(call, progId);
    auto reply = factory->callMethod(call, kCallTimeout);
    int received = -1;
    if (const int r = sd_bus_message_read(RawMessage::of(reply), "h", &received); r <= 0)
      return makeError(Error::Code::kUnavailable, "the server sent no object socket");
    // The message owns what it received; the object keeps a copy of its own.
    Fd socket(::fcntl(received, F_DUPFD_CLOEXEC, 3));
    if (!socket) return makeError(Error::Code::kUnavailable, std::string("dup: ") + std::strerror(errno));
    // Bounds a hung server only: a server that dies closes the socket.
    setReceiveTimeout(socket.get(), kCallTimeout);
    factory.reset();
    const int busFd = conn->getEventLoopPollData().fd;
    return ObjectRef(std::make_shared<RemoteObject>(std::move(conn), busFd, std::move(socket)));
  } catch (const sdbus::Error& e) {
    return fromBusError(e);
  }
}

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
  FrameWriter out;
  out.u8(1);
  out.u8(static_cast<std::uint8_t>(e.code));
  // Error texts are for people and stay the same whichever way they came.
  out.bytes(busText(e.message));
  return *out.frame();
}

// Runs one call frame on the object; the reply frame.
std::string runCall(Object& object, std::string_view payload) {
  FrameReader in(payload);
  const std::string member = in.bytes();
  const std::uint32_t count = in.u32();
  std::vector<Variant> args;
  args.reserve(std::min<std::uint32_t>(count, 64));
  for (std::uint32_t i = 0; i < count && in.ok(); ++i) args.push_back(in.value());
  if (!in.ok() || !in.atEnd()) return errorFrame(makeError(Error::Code::kInvalidArgument, "malformed call"));
  const std::vector<Variant> before = args;
  auto result = object.invoke(member, args);
  if (!result) return errorFrame(result.error());
  FrameWriter out;
  out.u8(0);
  if (auto st = out.value(*result); !st) return errorFrame(st.error());
  std::vector<std::uint32_t> changed;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i >= before.size() || !(before[i] == args[i])) changed.push_back(static_cast<std::uint32_t>(i));
  out.u32(static_cast<std::uint32_t>(changed.size()));
  for (auto i : changed) {
    out.u32(i);
    if (auto st = out.value(args[i]); !st) return errorFrame(st.error());
  }
  auto frame = out.frame();
  return frame ? std::move(*frame) : errorFrame(frame.error());
}

// Serves one object's calls from its socket, in order, until the client
// closes it (or dies).
void serveCalls(Object& object, int fd) {
  std::string payload;
  while (readFrame(fd, payload) == Io::kOk) {
    std::string reply;
    try {
      reply = runCall(object, payload);
    } catch (...) {
      // Nothing may end the object's thread but its client.
      reply = errorFrame(makeError("the call failed unexpectedly"));
    }
    if (writeAll(fd, reply) != Io::kOk) return;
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
  int wakeFd = -1;  // eventfd that wakes the event loop

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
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
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, pd.getPollTimeout()) < 0 && errno != EINTR)
        return makeError(std::string("poll: ") + std::strerror(errno));
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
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
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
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

  void serveObject(const sdbus::MethodCall& call, const std::string& progId, Fd ours, Fd theirs) {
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
        serveCalls(**object, ours.get());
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
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return makeError(std::string("eventfd: ") + std::strerror(errno));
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
