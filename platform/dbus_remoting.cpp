// Automation over the session bus: the client's stand-in objects and the
// server's dispatch object, with sdbus-c++.
#include "platform/dbus_remoting.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ascii.h"

namespace ostrella::automation::dbus {

namespace {

constexpr const char* kInterface = "org.ostrella.Automation";
constexpr const char* kErrorPrefix = "org.ostrella.Automation.Error.";
// Calls may wait for a slow reporting service; a server that dies answers
// at once (the bus replies for it), so this only bounds a hung server.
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

// --- values on the wire ---------------------------------------------------
// A value is one D-Bus variant: Empty as a byte (D-Bus has no empty value),
// booleans "b", 16- and 32-bit integers "n" and "i", strings as byte arrays
// "ay", string arrays "aay"; objects do not cross processes. Strings are
// arbitrary bytes (NUL and 8-bit bytes included), which "ay" carries as they
// are: a D-Bus string would need a transcoding to UTF-8, and the library, the
// bus daemon and the peer would each validate every byte of it again.
// Values are written into and read from the message directly: going through
// the binding's Variant class copied every string twice more.

// The binding appends and reads an array element by element, a library call
// per byte; sd-bus itself copies a byte array in one piece, so byte arrays go
// to the message underneath.
struct RawMessage : sdbus::Message {
  static sd_bus_message* of(const sdbus::Message& m) {
    return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_));
  }
};

void writeBytes(sdbus::Message& m, std::string_view bytes) {
  if (const int r = sd_bus_message_append_array(RawMessage::of(m), 'y', bytes.data(), bytes.size()); r < 0)
    throw sdbus::createError(-r, "cannot append a byte array");
}

// Reads the next "ay"; false at the end of the enclosing array.
bool readBytes(sdbus::Message& m, std::string& bytes) {
  const void* data = nullptr;
  std::size_t size = 0;
  const int r = sd_bus_message_read_array(RawMessage::of(m), 'y', &data, &size);
  if (r < 0) throw sdbus::createError(-r, "cannot read a byte array");
  if (r == 0) return false;
  bytes.assign(static_cast<const char*>(data), size);
  return true;
}

std::string readBytes(sdbus::Message& m) {
  std::string bytes;
  if (!readBytes(m, bytes)) throw sdbus::createError(EBADMSG, "a byte array is missing");
  return bytes;
}

Status writeValue(sdbus::Message& m, const Variant& v) {
  switch (v.type()) {
    case Variant::Type::kEmpty: m.openVariant("y") << std::uint8_t{0}; break;
    case Variant::Type::kBool: m.openVariant("b") << v.asBool(); break;
    case Variant::Type::kInt16: m.openVariant("n") << *v.toInt16(); break;
    case Variant::Type::kInt32: m.openVariant("i") << v.asInt32(); break;
    case Variant::Type::kString:
      m.openVariant("ay");
      writeBytes(m, v.asString());
      break;
    case Variant::Type::kStringArray:
      m.openVariant("aay").openContainer("ay");
      for (const auto& e : v.asStringArray()) writeBytes(m, e);
      m.closeContainer();
      break;
    case Variant::Type::kObject:
      return makeError(Error::Code::kInvalidArgument, "Type mismatch: an object cannot be passed to another process");
  }
  m.closeVariant();
  return {};
}

Result<Variant> readValue(sdbus::Message& m) {
  std::string type, contents;
  m.peekType(type, contents);
  if (type != "v") return makeError(Error::Code::kInvalidArgument, "malformed value on the bus");
  m.enterVariant(contents);
  Result<Variant> value = makeError(Error::Code::kInvalidArgument, "Type mismatch: unsupported value type " + contents);
  if (contents == "y") {
    std::uint8_t ignored = 0;
    m >> ignored;
    value = Variant();
  } else if (contents == "b") {
    bool b = false;
    m >> b;
    value = Variant(b);
  } else if (contents == "n") {
    std::int16_t n = 0;
    m >> n;
    value = Variant(n);
  } else if (contents == "i") {
    std::int32_t i = 0;
    m >> i;
    value = Variant(i);
  } else if (contents == "ay") {
    value = Variant(readBytes(m));
  } else if (contents == "aay") {
    std::vector<std::string> items;
    m.enterContainer("ay");
    for (std::string e; readBytes(m, e);) items.push_back(std::move(e));
    m.exitContainer();
    value = Variant(std::move(items));
  }
  m.exitVariant();
  return value;
}

// Arguments travel as a count and an "av".
Status writeArgs(sdbus::Message& m, const std::vector<Variant>& args) {
  m << static_cast<std::uint32_t>(args.size());
  m.openContainer("v");
  for (const auto& a : args)
    if (auto st = writeValue(m, a); !st) return st;
  m.closeContainer();
  return {};
}

Result<std::vector<Variant>> readArgs(sdbus::Message& m) {
  std::uint32_t count = 0;
  m >> count;
  std::vector<Variant> args;
  args.reserve(std::min<std::uint32_t>(count, 64));
  m.enterContainer("v");
  for (std::uint32_t i = 0; i < count; ++i) {
    auto v = readValue(m);
    if (!v) return v.error();
    args.push_back(std::move(*v));
  }
  m.exitContainer();
  return args;
}

// After a call only the arguments the member changed (its by-reference
// ones) travel back, as a count and an "a(uv)" of index and value: sending
// a 10 KB message back unchanged would double every check's traffic.
Status writeChanged(sdbus::Message& m, const std::vector<Variant>& before, const std::vector<Variant>& after) {
  std::vector<std::uint32_t> changed;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (i >= before.size() || !(before[i] == after[i])) changed.push_back(static_cast<std::uint32_t>(i));
  m << static_cast<std::uint32_t>(changed.size());
  m.openContainer("(uv)");
  for (auto i : changed) {
    m.openStruct("uv") << i;
    if (auto st = writeValue(m, after[i]); !st) return st;
    m.closeStruct();
  }
  m.closeContainer();
  return {};
}

Status readChanged(sdbus::Message& m, std::vector<Variant>& args) {
  std::uint32_t count = 0;
  m >> count;
  m.enterContainer("(uv)");
  for (std::uint32_t n = 0; n < count; ++n) {
    std::uint32_t i = 0;
    m.enterStruct("uv") >> i;
    auto v = readValue(m);
    if (!v) return v.error();
    m.exitStruct();
    if (i < args.size()) args[i] = std::move(*v);
  }
  m.exitContainer();
  return {};
}

// --- client ---------------------------------------------------------------

// Each stand-in object has a bus connection of its own and calls on it
// synchronously from the caller's thread. Rejected alternative: one shared
// connection with its event loop on a thread of its own; every reply then
// crossed two more threads (a large share of a call's cost), and a bus that
// went away ended that thread with an exception nobody could catch. Objects
// are few and outlive many calls, so a connection each is cheap enough, and
// the server sees an object's client vanish with its connection.
class RemoteObject : public Object {
 public:
  RemoteObject(std::unique_ptr<sdbus::IConnection> conn, std::unique_ptr<sdbus::IProxy> proxy, std::uint64_t handle)
      : conn_(std::move(conn)), proxy_(std::move(proxy)), handle_(handle) {}

  ~RemoteObject() override {
    try {
      auto call = proxy_->createMethodCall(kInterface, "Release");
      call << handle_;
      proxy_->callMethod(call, kReleaseTimeout);
    } catch (const sdbus::Error&) {
      // The server is gone; so is its object.
    }
  }

  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    // An object takes one call at a time, as automation objects do; the
    // lock also keeps two threads from reading one connection.
    std::lock_guard lock(mu_);
    try {
      auto call = proxy_->createMethodCall(kInterface, "Invoke");
      call << handle_;
      writeBytes(call, member);
      if (auto st = writeArgs(call, args); !st) return st.error();
      auto reply = proxy_->callMethod(call, kCallTimeout);
      auto value = readValue(reply);
      if (!value) return value.error();
      if (auto st = readChanged(reply, args); !st) return st.error();
      return value;
    } catch (const sdbus::Error& e) {
      return fromBusError(e);
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<sdbus::IConnection> conn_;  // outlives the proxy
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::uint64_t handle_;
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
    std::uint64_t handle = 0;
    reply >> handle;
    // Later calls go to this server process by its unique name, not to the
    // well-known name, which may pass to a newer instance.
    auto proxy = sdbus::createProxy(*conn, reply.getSender(), address.objectPath);
    return ObjectRef(std::make_shared<RemoteObject>(std::move(conn), std::move(proxy), handle));
  } catch (const sdbus::Error& e) {
    return fromBusError(e);
  }
}

// --- server ---------------------------------------------------------------

namespace {

// One served object and the thread that runs its calls in order.
class Served {
 public:
  explicit Served(std::string owner) : owner_(std::move(owner)) {}
  const std::string& owner() const { return owner_; }
  ObjectRef& object() { return object_; }

  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    cv_.notify_one();
  }
  // Queues the object's end: `last` runs after every call already queued,
  // then the object is dropped and the thread finishes.
  void close(std::function<void()> last) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(last));
    closing_ = true;
    cv_.notify_one();
  }
  // The worker's loop, `afterTask` after each task; returns once closed and
  // drained.
  void runQueue(const std::function<void()>& afterTask) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // Each task answers its own caller; nothing may end the thread.
      }
      afterTask();
      std::lock_guard lock(mu_);
      if (closing_ && queue_.empty()) return;
    }
  }

 private:
  const std::string owner_;
  ObjectRef object_;  // touched only by the worker thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
};

void sendQuietly(const sdbus::MethodReply& reply) {
  try {
    reply.send();
  } catch (const sdbus::Error&) {
    // The caller is gone; nobody is left to tell.
  }
}

void replyError(const sdbus::MethodCall& call, const Error& e) { sendQuietly(call.createErrorReply(toBusError(e))); }

}  // namespace

struct ObjectServer::Impl {
  ServiceAddress address;
  Options options;
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IObject> dispatch;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<Served>> objects;  // by handle
  std::uint64_t nextHandle = 1;
  int liveWorkers = 0;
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
  // socket at once (most do; a wake-up per call would cost a thread switch).
  void wakeIfOutputWaits() {
    try {
      if (conn->getEventLoopPollData().events & POLLOUT) wake();
    } catch (const sdbus::Error&) {
      wake();  // let the loop find out what is wrong
    }
  }

  // The event loop. Not the binding's own: replies are sent from the
  // objects' threads, and a reply too long for the socket at once waits in
  // the connection's queue, where the binding's loop, asleep in poll() for
  // input only, would leave it. A worker that leaves output queued wakes
  // this loop, which then waits for the socket to take it.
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

  // Starts the worker thread of a new served object.
  std::shared_ptr<Served> addServed(std::uint64_t handle, std::string owner) {
    auto served = std::make_shared<Served>(std::move(owner));
    objects.emplace(handle, served);
    ++liveWorkers;
    cv.notify_all();
    std::thread([this, served] {
      served->runQueue([this] { wakeIfOutputWaits(); });
      std::lock_guard lock(mu);
      if (--liveWorkers == 0) idleSince = std::chrono::steady_clock::now();
      cv.notify_all();
    }).detach();
    return served;
  }

  // Looks up the caller's own object; nullptr after replying with an error.
  std::shared_ptr<Served> callersObject(const sdbus::MethodCall& call, std::uint64_t handle) {
    std::lock_guard lock(mu);
    auto it = objects.find(handle);
    if (it == objects.end() || it->second->owner() != call.getSender()) {
      // Someone else's object is as unknown to this caller as a stale one.
      replyError(call, makeError(Error::Code::kNotFound, "Automation error: the object has ended"));
      return nullptr;
    }
    return it->second;
  }

  void onCreate(sdbus::MethodCall call) {
    const std::string progId = readBytes(call);
    if (!serves(progId)) {
      replyError(call, makeError(Error::Code::kNotFound, "ActiveX component can't create object: " + progId));
      return;
    }
    std::shared_ptr<Served> served;
    std::uint64_t handle;
    {
      std::lock_guard lock(mu);
      handle = nextHandle++;
      served = addServed(handle, call.getSender());
    }
    // The object starts on its own thread: starting may be slow (it may
    // reach out to the network) and must not hold up other clients.
    served->post([this, served, call, handle, name = progId] {
      auto object = automation::createObject(name);
      if (!object) {
        endObject(handle);
        replyError(call, object.error());
        return;
      }
      served->object() = std::move(*object);
      auto reply = call.createReply();
      reply << handle;
      sendQuietly(reply);
    });
  }

  void onInvoke(sdbus::MethodCall call) {
    std::uint64_t handle = 0;
    call >> handle;
    auto served = callersObject(call, handle);
    if (!served) return;
    served->post([served, call]() mutable {
      try {
        invokeServed(*served, call);
      } catch (const sdbus::Error& e) {
        replyError(call, makeError(Error::Code::kInvalidArgument, "malformed call: " + e.getMessage()));
      }
    });
  }

  // Runs one call on the object's thread and replies.
  static void invokeServed(Served& served, sdbus::MethodCall& call) {
    const std::string member = readBytes(call);
    auto args = readArgs(call);
    if (!args) return replyError(call, args.error());
    const std::vector<Variant> before = *args;
    auto result = served.object()->invoke(member, *args);
    if (!result) return replyError(call, result.error());
    auto reply = call.createReply();
    if (auto st = writeValue(reply, *result); !st) return replyError(call, st.error());
    if (auto st = writeChanged(reply, before, *args); !st) return replyError(call, st.error());
    sendQuietly(reply);
  }

  void onRelease(sdbus::MethodCall call) {
    std::uint64_t handle = 0;
    call >> handle;
    if (!callersObject(call, handle)) return;
    endObject(handle, [call] { sendQuietly(call.createReply()); });
  }

  // Ends every object of a client whose connection went away.
  void onNameOwnerChanged(sdbus::Message& signal) {
    std::string name, oldOwner, newOwner;
    signal >> name >> oldOwner >> newOwner;
    if (name.empty() || name[0] != ':' || !newOwner.empty()) return;
    std::vector<std::uint64_t> handles;
    {
      std::lock_guard lock(mu);
      for (const auto& [handle, served] : objects)
        if (served->owner() == name) handles.push_back(handle);
    }
    for (auto handle : handles) endObject(handle);
  }

  // Forgets the object and queues its end after its pending calls.
  void endObject(std::uint64_t handle, std::function<void()> then = {}) {
    std::shared_ptr<Served> served;
    {
      std::lock_guard lock(mu);
      auto it = objects.find(handle);
      if (it == objects.end()) return;
      served = std::move(it->second);
      objects.erase(it);
    }
    served->close([served, then = std::move(then)] {
      served->object().reset();  // the object's end runs here, on its thread
      if (then) then();
    });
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
    impl->dispatch->registerMethod(kInterface, "CreateObject", "ay", "t",
                                   [self](sdbus::MethodCall call) { self->onCreate(std::move(call)); });
    impl->dispatch->registerMethod(kInterface, "Invoke", "tayuav", "vua(uv)",
                                   [self](sdbus::MethodCall call) { self->onInvoke(std::move(call)); });
    impl->dispatch->registerMethod(kInterface, "Release", "t", "",
                                   [self](sdbus::MethodCall call) { self->onRelease(std::move(call)); });
    impl->dispatch->finishRegistration();
    // Subscribed before the name is taken, so no client can vanish unseen.
    impl->conn->addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [self](sdbus::Message& m) { self->onNameOwnerChanged(m); }, sdbus::floating_slot);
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
