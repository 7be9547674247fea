// Single instance: flock lock file and Unix-socket command hand-over.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/runtime_dir.h"

namespace ostrella {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The file `name` in the runtime folder; names are fixed words of the
// programs, never outside input, but a separator would escape the folder.
Result<std::string> objectPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return makeError(Error::Code::kInvalidArgument, "bad object name \"" + std::string(name) + "\"");
  }
  auto dir = runtimeDirectory();
  if (!dir) return dir.error();
  return (*dir / std::string(name)).string();
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return makeError(Error::Code::kInvalidArgument, "socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` has `events` or the deadline passes; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// ---- InstanceLock ----------------------------------------------------------

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(std::string_view name) {
  auto path = objectPath(name);
  if (!path) return path.error();
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return makeError(Error::Code::kUnavailable, errnoText("cannot open lock " + *path));
  // flock belongs to the open file description: a second acquire in this
  // process conflicts like one from another process, and a dead holder's
  // lock is gone with its descriptors.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return makeError(Error::Code::kBusy, "lock " + *path + " is held");
    return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + *path));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

// ---- IncomingCommand -------------------------------------------------------

IncomingCommand::IncomingCommand(IncomingCommand&& other) noexcept = default;

IncomingCommand& IncomingCommand::operator=(IncomingCommand&& other) noexcept {
  if (this != &other) {
    acknowledge();
    fd_ = std::move(other.fd_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

IncomingCommand::~IncomingCommand() { acknowledge(); }

void IncomingCommand::acknowledge() {
  if (!fd_) return;
  const char ack = 1;
  // MSG_NOSIGNAL: a sender that gave up must not kill the receiver.
  [[maybe_unused]] auto n = ::send(fd_.get(), &ack, 1, MSG_NOSIGNAL);
  fd_.reset();
}

// ---- CommandListener -------------------------------------------------------

namespace {

// Takes the next waiting sender of this user from the non-blocking
// listening socket `fd`; an empty descriptor when none waits, with errno
// EAGAIN, or when accepting fails otherwise (errno tells).
UniqueFd acceptSameUser(int fd) {
  for (;;) {
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return conn;
    }
    // Only the user's own programs may command the instance; the folder is
    // private already, this also holds when it was made public by mistake.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) return conn;
  }
}

enum class ReadState { kMore, kComplete, kFailed };

// Reads what the non-blocking `fd` holds now into `bytes` (cut at
// kMaxCommandBytes); kComplete once the sender has closed its side.
ReadState readAvailable(int fd, std::string& bytes) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return ReadState::kComplete;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::kMore : ReadState::kFailed;
    }
    const std::size_t room = kMaxCommandBytes - bytes.size();
    bytes.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
}

// A sender the serving thread is reading.
struct PendingSender {
  UniqueFd fd;
  std::string bytes;
  Clock::time_point deadline;
};

// After a failed accept other than "nobody waits" (out of descriptors, most
// likely) the listener stays readable; it is left alone for this long so the
// thread does not spin.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Senders read at the same time; more wait in the listen backlog, so many
// connections cannot take all of the process's descriptors (its mail proxy
// needs them).
constexpr std::size_t kMaxPendingSenders = 64;

}  // namespace

Result<std::unique_ptr<CommandListener>> CommandListener::listen(std::string_view name) {
  auto path = objectPath(name);
  if (!path) return path.error();
  auto addr = socketAddress(*path);
  if (!addr) return addr.error();

  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return makeError(Error::Code::kUnavailable, *path + " exists and is not a socket");
    }
    // Left by an instance that died; the caller's lock proves nobody serves it.
    ::unlink(path->c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return makeError(Error::Code::kUnavailable, errnoText("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd.get(), 16) != 0) {
    return makeError(Error::Code::kUnavailable, errnoText("cannot listen on " + *path));
  }
  ::chmod(path->c_str(), 0600);
  struct stat bound {};
  ::lstat(path->c_str(), &bound);
  return std::unique_ptr<CommandListener>(new CommandListener(std::move(fd), *path, bound.st_dev, bound.st_ino));
}

CommandListener::~CommandListener() {
  if (server_.joinable()) {
    server_.request_stop();  // its stop callback wakes the poll
    server_.join();
  }
  struct stat now {};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) ::unlink(path_.c_str());
}

std::optional<IncomingCommand> CommandListener::accept(std::chrono::milliseconds readTimeout) {
  if (server_.joinable()) return std::nullopt;  // the serving thread owns the socket
  for (;;) {
    UniqueFd conn = acceptSameUser(fd_.get());
    if (!conn) return std::nullopt;  // EAGAIN: nobody waits
    std::string bytes;
    const auto deadline = Clock::now() + readTimeout;
    ReadState state = ReadState::kMore;
    while (state == ReadState::kMore && waitFor(conn.get(), POLLIN, deadline)) state = readAvailable(conn.get(), bytes);
    if (state != ReadState::kComplete || bytes.empty()) continue;
    return IncomingCommand(std::move(conn), std::move(bytes));
  }
}

Status CommandListener::serve(CommandSink deliver, std::chrono::milliseconds readTimeout) {
  if (server_.joinable()) return makeError(Error::Code::kFailed, "the marker is served already");
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return makeError(Error::Code::kUnavailable, errnoText("eventfd"));
  try {
    server_ = std::jthread([this, deliver = std::move(deliver), readTimeout](std::stop_token stop) {
      serveLoop(stop, deliver, readTimeout);
    });
  } catch (const std::system_error& e) {
    return makeError(Error::Code::kUnavailable, std::string("cannot start the command thread: ") + e.what());
  }
  return {};
}

void CommandListener::serveLoop(const std::stop_token& stop, const CommandSink& deliver,
                                std::chrono::milliseconds readTimeout) {
  // An eventfd rather than a poll time-out: stopping is at once, and an idle
  // instance does not wake up at all.
  std::stop_callback wake(stop, [this] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  });
  std::vector<PendingSender> pending;
  std::vector<pollfd> polled;
  Clock::time_point acceptPausedUntil{};
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    const bool listening = now >= acceptPausedUntil && pending.size() < kMaxPendingSenders;
    polled.assign({pollfd{wake_.get(), POLLIN, 0}, pollfd{listening ? fd_.get() : -1, POLLIN, 0}});
    Clock::time_point next = now >= acceptPausedUntil ? Clock::time_point::max() : acceptPausedUntil;
    for (const PendingSender& sender : pending) {
      polled.push_back(pollfd{sender.fd.get(), POLLIN, 0});
      next = std::min(next, sender.deadline);
    }
    const int timeout = next == Clock::time_point::max() ? -1 : std::max(remainingMs(next), 1);
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;

    // Readers first: the senders accepted below get their first poll next round.
    std::vector<PendingSender> still;
    still.reserve(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingSender& sender = pending[i];
      ReadState state = ReadState::kMore;
      if (polled[i + 2].revents != 0) state = readAvailable(sender.fd.get(), sender.bytes);
      if (state == ReadState::kComplete && !sender.bytes.empty()) {
        try {
          deliver(IncomingCommand(std::move(sender.fd), std::move(sender.bytes)));
        } catch (...) {
          // The command is dropped; nothing may leave the thread.
        }
      } else if (state == ReadState::kMore && Clock::now() < sender.deadline) {
        still.push_back(std::move(sender));
      }
      // Anything else is dropped unseen: closed, failed, late or a probe.
    }
    pending = std::move(still);

    if (polled[1].revents != 0) {
      while (pending.size() < kMaxPendingSenders) {
        UniqueFd conn = acceptSameUser(fd_.get());
        if (!conn) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) acceptPausedUntil = Clock::now() + kAcceptRetry;
          break;
        }
        pending.push_back(PendingSender{std::move(conn), {}, Clock::now() + readTimeout});
      }
    }
  }
}

// ---- Senders ---------------------------------------------------------------

namespace {

Result<UniqueFd> connectTo(std::string_view name) {
  auto path = objectPath(name);
  if (!path) return path.error();
  auto addr = socketAddress(*path);
  if (!addr) return addr.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return makeError(Error::Code::kUnavailable, errnoText("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return makeError(Error::Code::kNotFound, errnoText("no instance at " + *path));
  }
  return fd;
}

Status sendAndWait(int fd, std::string_view bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!waitFor(fd, POLLOUT, deadline)) return makeError(Error::Code::kTimeout, "the instance did not take the command in time");
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return makeError(Error::Code::kFailed, errnoText("cannot send the command"));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);  // the end of the command
  // The answer is one byte after handling, or the close of an instance that
  // ended while handling ("kill"); either ends the wait.
  if (!waitFor(fd, POLLIN, deadline)) return makeError(Error::Code::kTimeout, "the instance did not answer in time");
  return {};
}

}  // namespace

Status findInstance(std::string_view name) {
  auto fd = connectTo(name);
  if (!fd) return fd.error();
  return {};
}

Status sendCommand(std::string_view name, std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto fd = connectTo(name);
  if (!fd) return fd.error();
  return sendAndWait(fd->get(), bytes, deadline);
}

std::string commandMessageBytes(std::string_view command) {
  if (command.empty()) return std::string(1, '\0');
  return std::string(command);
}

}  // namespace ostrella
