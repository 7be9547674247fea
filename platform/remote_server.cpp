// The server side of automation over the session bus: the dispatch object
// that creates objects, one owned thread per object serving its calls from
// the object's socket, and the idle exit.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/ascii.h"
#include "platform/dbus_remoting.h"
#include "platform/remote_bus.h"
#include "platform/remote_frame.h"

namespace ostrella::automation::dbus {

using frame::Io;

namespace {

void sendQuietly(const sdbus::MethodReply& reply) {
  try {
    reply.send();
  } catch (const sdbus::Error&) {
    // The caller is gone; nobody is left to tell.
  }
}

void replyError(const sdbus::MethodCall& call, const Error& e) { sendQuietly(call.createErrorReply(toBusError(e))); }

frame::Frame errorFrame(const Error& e) {
  // Error texts are for people and stay the same whichever way they came.
  frame::Reply reply{makeError(e.code, busText(e.message)), {}, {}};
  return *frame::encodeReplyFrame(reply);
}

// A call's reply, and what its frame's large strings are read from until
// it is written; the call's arguments, whose buffers the next call may read
// into.
struct Answer {
  frame::Reply reply;
  frame::Frame frame;
  std::vector<Variant> args;
};

// Runs one call frame on the object (taking over `first`, the first
// argument read apart, or the payload's buffer for a large argument); the
// reply frame.
void runCall(Object& object, std::string& payload, std::string& first, bool firstApart, Answer& answer) {
  auto call = firstApart ? frame::decodeCall(std::move(payload), std::move(first)) : frame::decodeCall(std::move(payload));
  if (!call) {
    answer.frame = errorFrame(call.error());
    return;
  }
  std::vector<Variant>& args = answer.args;
  args = std::move(call->args);
  // Copies share their strings' text: this costs no copy of a message.
  const std::vector<Variant> before = args;
  auto result = object.invoke(call->member, args);
  if (!result) {
    answer.frame = errorFrame(result.error());
    return;
  }
  frame::Reply& reply = answer.reply;
  reply = frame::Reply{std::move(*result), {}, {}};
  // A result that is an argument's own text as it came goes back as a
  // reference to it: the caller has it already.
  if (reply.result->type() == Variant::Type::kString)
    for (std::size_t i = 0; i < before.size(); ++i)
      if (before[i].type() == Variant::Type::kString &&
          before[i].sharedString() == reply.result->sharedString()) {
        reply.resultIsArgument = static_cast<std::uint32_t>(i);
        reply.result = Variant();
        break;
      }
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i >= before.size() || !(before[i] == args[i]))
      reply.changed.emplace_back(static_cast<std::uint32_t>(i), std::move(args[i]));
  auto out = frame::encodeReplyFrame(reply);
  answer.frame = out ? std::move(*out) : errorFrame(out.error());
}

// Serves one object's calls from its socket, in order, until the client
// closes it (or dies). A client that stalls in the middle of a frame, or
// announces one larger than any call, loses the object: its stream is out
// of step, and the object's thread and memory are not its to hold.
void serveCalls(Object& object, int fd, std::chrono::milliseconds frameDeadline) {
  // A large call's room is kept for the next call while calls keep coming
  // (a mail session's messages one after another): a buffer of megabytes
  // taken afresh for each call costs a page fault for every 4 KB of it.
  // Once the object idles, the room goes back.
  constexpr std::size_t kKeptRoom = 1024 * 1024;
  constexpr int kKeepLargeRoomMs = 2000;
  // A message (a call's first argument) is read into `first`, the rest of
  // the call into `payload`.
  std::string payload, first;
  for (;;) {
    if (payload.capacity() > kKeptRoom || first.capacity() > kKeptRoom) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kKeepLargeRoomMs) == 0) {
        std::string().swap(payload);
        std::string().swap(first);
      }
    }
    bool firstApart = false;
    if (frame::readCallFrame(fd, payload, first, firstApart, {std::nullopt, frameDeadline}) != Io::kOk) return;
    Answer answer;
    try {
      runCall(object, payload, first, firstApart, answer);
    } catch (...) {
      // Nothing may end the object's thread but its client.
      answer.frame = errorFrame(makeError("the call failed unexpectedly"));
    }
    if (frame::writeFrame(fd, answer.frame) != Io::kOk) return;
    // The largest argument buffer that nobody else holds (the one a message
    // was read into) is read into next.
    for (Variant& arg : answer.args)
      if (arg.type() == Variant::Type::kString && arg.sharedString().use_count() == 1 &&
          arg.asString().capacity() > std::max(first.capacity(), kKeptRoom))
        first = arg.takeString();
  }
}

}  // namespace

struct ObjectServer::Impl {
  ServiceAddress address;
  Options options;
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IObject> dispatch;

  std::mutex mu;
  std::condition_variable_any cv;
  int liveWorkers = 0;  // objects alive, each with its thread
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  bool leaving = false;        // the watcher found the server idle
  bool exitRequested = false;  // requestExit(): idle needs no idle time
  UniqueFd wakeFd;             // eventfd that wakes the event loop

  // An object's thread. Finished ones are joined by the loop's thread
  // (reapFinished, between rounds of processing), the rest by stop() or
  // when the server ends.
  struct Worker {
    std::jthread thread;
    bool finished = false;
  };
  // Last: the threads end before what they use.
  std::list<Worker> workers;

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
      reapFinished();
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

  // Joins the threads whose objects have ended. Attention: never from
  // inside the connection's processing (a method callback), which holds the
  // connection's lock that an ending thread may still need.
  void reapFinished() {
    std::list<Worker> done;
    {
      std::lock_guard lock(mu);
      for (auto it = workers.begin(); it != workers.end();) {
        const auto next = std::next(it);
        if (it->finished) done.splice(done.end(), workers, it);
        it = next;
      }
    }
    // Each of these has returned or is returning: joining is quick, and
    // happens outside the lock its last step takes.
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
    // A call of megabytes (a mail message) crosses in fewer rounds of
    // wake-ups with more room in flight (about 2 ms less for 20 MB); the
    // room is taken only while bytes are in flight. The system may cap it.
    constexpr int kSocketRoom = 4 * 1024 * 1024;
    for (const int fd : pair) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketRoom, sizeof kSocketRoom);
    std::unique_lock lock(mu);
    Worker& worker = workers.emplace_back();
    try {
      // The object lives on a thread of its own: starting may be slow (it
      // may reach out to the network) and must not hold up other clients,
      // and its calls then run there, in order, beside other objects'
      // calls. The thread waits for this lock before it starts.
      worker.thread = std::jthread([this, &worker, call, progId, ours = std::move(ours),
                                    theirs = std::move(theirs)](std::stop_token stop) mutable {
        serveObject(stop, std::move(call), progId, std::move(ours), std::move(theirs));
        {
          std::lock_guard done(mu);
          worker.finished = true;
          if (--liveWorkers == 0) idleSince = std::chrono::steady_clock::now();
        }
        cv.notify_all();
        wake();  // the loop joins this thread
      });
    } catch (const std::system_error& e) {
      workers.pop_back();
      lock.unlock();
      replyError(call, makeError(Error::Code::kBusy, std::string("no thread for the object: ") + e.what()));
      return;
    }
    ++liveWorkers;
    lock.unlock();
    cv.notify_all();
  }

  // Takes the call by value: the message must be gone before the thread is
  // marked finished, as releasing it takes the connection's lock.
  void serveObject(std::stop_token stop, sdbus::MethodCall call, const std::string& progId, UniqueFd ours,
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
        {
          // Stopping ends the object's socket, which wakes a thread waiting
          // for its next call (or writing a reply) at once.
          std::stop_callback endCalls(stop, [fd = ours.get()] { ::shutdown(fd, SHUT_RDWR); });
          serveCalls(**object, ours.get(), options.frameDeadline);
        }
        object->reset();  // the object's end runs here, on its thread
      }
    } catch (const sdbus::Error& e) {
      replyError(call, makeError(e.getName() + ": " + e.getMessage()));
    } catch (...) {
      // Nothing may end the process from an object's thread.
    }
    wakeIfOutputWaits();
  }

  // Waits, off the event loop, until no object has existed for idleExit
  // (or at all, after requestExit()), then wakes the loop to leave.
  void watchIdle(std::stop_token stop) {
    std::unique_lock lock(mu);
    for (;;) {
      if (!cv.wait(lock, stop, [&] { return liveWorkers == 0; })) return;
      const bool asked = exitRequested;
      const auto deadline = asked ? idleSince : idleSince + options.idleExit;
      if (cv.wait_until(lock, stop, deadline, [&] { return liveWorkers > 0 || exitRequested != asked; })) continue;
      if (stop.stop_requested()) return;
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
      Status looped;
      {
        // Stopped and joined when this scope ends, also when the loop throws.
        std::jthread watcher([&s](std::stop_token stop) { s.watchIdle(stop); });
        looped = s.loop();
      }
      if (!looped) return looped;
      // Idle: give the name up first, so new requests start a new server,
      // then serve whatever was sent to this one before that.
      if (named) {
        s.conn->releaseName(s.address.busName);
        named = false;
      }
      while (s.conn->processPendingRequest()) {
      }
      s.reapFinished();
      std::lock_guard lock(s.mu);
      if (s.liveWorkers == 0) return {};
      // A late request created an object: serve it (without the name) until
      // idle again.
    }
  } catch (const sdbus::Error& e) {
    return makeError(e.getName() + ": " + e.getMessage());
  }
}

void ObjectServer::requestExit() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.exitRequested = true;
  }
  s.cv.notify_all();
}

Status ObjectServer::stop(std::chrono::milliseconds bound) {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    for (auto& w : s.workers) w.thread.request_stop();
    if (!s.cv.wait_for(lock, bound, [&] { return s.liveWorkers == 0; }))
      return makeError(Error::Code::kTimeout,
                       std::to_string(s.liveWorkers) + " object(s) still busy in a call after being stopped");
  }
  s.reapFinished();
  return {};
}

}  // namespace ostrella::automation::dbus
