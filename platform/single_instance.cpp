// Single instance: flock lock file and Unix-socket command hand-over.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return makeError(Error::Code::kUnavailable, errnoText("cannot open lock " + *path));
  // flock belongs to the open file description: a second acquire in this
  // process conflicts like one from another process, and a dead holder's
  // lock is gone with its descriptors.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return makeError(Error::Code::kBusy, "lock " + *path + " is held");
    errno = err;
    return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + *path));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

// ---- IncomingCommand -------------------------------------------------------

IncomingCommand::IncomingCommand(IncomingCommand&& other) noexcept
    : fd_(other.fd_), bytes_(std::move(other.bytes_)) {
  other.fd_ = -1;
}

IncomingCommand& IncomingCommand::operator=(IncomingCommand&& other) noexcept {
  if (this != &other) {
    acknowledge();
    fd_ = other.fd_;
    bytes_ = std::move(other.bytes_);
    other.fd_ = -1;
  }
  return *this;
}

IncomingCommand::~IncomingCommand() { acknowledge(); }

void IncomingCommand::acknowledge() {
  if (fd_ < 0) return;
  const char ack = 1;
  // MSG_NOSIGNAL: a sender that gave up must not kill the receiver.
  [[maybe_unused]] auto n = ::send(fd_, &ack, 1, MSG_NOSIGNAL);
  ::close(fd_);
  fd_ = -1;
}

// ---- CommandListener -------------------------------------------------------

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

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError(Error::Code::kUnavailable, errnoText("socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0) {
    const std::string message = errnoText("cannot listen on " + *path);
    ::close(fd);
    return makeError(Error::Code::kUnavailable, message);
  }
  ::chmod(path->c_str(), 0600);
  struct stat bound {};
  ::lstat(path->c_str(), &bound);
  return std::unique_ptr<CommandListener>(new CommandListener(fd, *path, bound.st_dev, bound.st_ino));
}

CommandListener::~CommandListener() {
  struct stat now {};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
}

std::optional<IncomingCommand> CommandListener::accept(std::chrono::milliseconds readTimeout) {
  for (;;) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;  // EAGAIN: nobody waits
    }
    // Only the user's own programs may command the instance; the folder is
    // private already, this also holds when it was made public by mistake.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(conn);
      continue;
    }
    std::string bytes;
    const auto deadline = Clock::now() + readTimeout;
    bool complete = false;
    char buf[4096];
    while (waitFor(conn, POLLIN, deadline)) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n == 0) {
        complete = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      const std::size_t room = kMaxCommandBytes - bytes.size();
      bytes.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    if (!complete || bytes.empty()) {
      ::close(conn);
      continue;
    }
    return IncomingCommand(conn, std::move(bytes));
  }
}

// ---- Senders ---------------------------------------------------------------

namespace {

Result<int> connectTo(std::string_view name) {
  auto path = objectPath(name);
  if (!path) return path.error();
  auto addr = socketAddress(*path);
  if (!addr) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError(Error::Code::kUnavailable, errnoText("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const std::string message = errnoText("no instance at " + *path);
    ::close(fd);
    return makeError(Error::Code::kNotFound, message);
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
  ::close(*fd);
  return {};
}

Status sendCommand(std::string_view name, std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto fd = connectTo(name);
  if (!fd) return fd.error();
  Status status = sendAndWait(*fd, bytes, deadline);
  ::close(*fd);
  return status;
}

std::string commandMessageBytes(std::string_view command) {
  if (command.empty()) return std::string(1, '\0');
  return std::string(command);
}

}  // namespace ostrella
