// Stand-ins for a named mutex, a window marker and WM_COPYDATA, which let a
// program run once per user and let a later start hand its command line to
// the running instance. Both live in the runtime folder: the mutex is a lock
// file held with flock, the marker a Unix stream socket. The kernel drops a
// crashed holder's flock, and the next holder replaces a socket file left
// behind, so a crash never keeps the program from starting again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace ostrella {

// The named mutex: held for as long as the object lives.
class InstanceLock {
 public:
  // Takes the lock `name`; fails with kBusy while another holder (another
  // process, or another InstanceLock of this one) has it.
  static Result<std::unique_ptr<InstanceLock>> acquire(std::string_view name);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The longest command a listener takes; a longer one is cut there. A
// command line is a few words; the limit keeps a stray sender from filling
// memory.
inline constexpr std::size_t kMaxCommandBytes = 64 * 1024;

// How long a sender has to send its whole command before it is dropped.
inline constexpr std::chrono::milliseconds kCommandReadTimeout{5000};

// One command received by a CommandListener. The sender waits until the
// receiver acknowledges (or drops) it, as a window message's sender waits
// for the window procedure to return.
class IncomingCommand {
 public:
  IncomingCommand(UniqueFd fd, std::string bytes) : fd_(std::move(fd)), bytes_(std::move(bytes)) {}
  ~IncomingCommand();  // acknowledges when not done yet
  IncomingCommand(IncomingCommand&& other) noexcept;
  IncomingCommand& operator=(IncomingCommand&& other) noexcept;
  IncomingCommand(const IncomingCommand&) = delete;
  IncomingCommand& operator=(const IncomingCommand&) = delete;

  // The bytes as sent: no terminating zero is added or removed.
  const std::string& bytes() const { return bytes_; }
  // Ends the sender's wait.
  void acknowledge();

 private:
  UniqueFd fd_;
  std::string bytes_;
};

// The window marker of the running instance: a listening socket that takes
// commands from later starts.
class CommandListener {
 public:
  // Creates the marker `name`. The caller must hold the InstanceLock that
  // guards it: a socket file already there then belongs to a dead instance
  // and is replaced.
  static Result<std::unique_ptr<CommandListener>> listen(std::string_view name);
  // Stops and joins the serving thread, then closes and removes the marker.
  ~CommandListener();
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

  // The listening descriptor, readable when a sender waits (for an event
  // loop's notifier).
  int fd() const { return fd_.get(); }

  // Takes one waiting sender, if any, and reads its command until it closes
  // its side or `readTimeout` passes. Returns nullopt when no sender waits,
  // and always once serve() runs. Drops unseen a sender of another user, one
  // that does not finish in time and one that sends no bytes at all (a
  // findInstance probe). Attention: the read blocks the caller; a program
  // with a user interface uses serve().
  std::optional<IncomingCommand> accept(std::chrono::milliseconds readTimeout = kCommandReadTimeout);

  // Receives each complete command on the serving thread.
  using CommandSink = std::function<void(IncomingCommand)>;

  // Takes commands on a thread of its own until the listener goes: every
  // sender is read at once, each with its own `readTimeout`, so a silent or
  // slow one holds up neither the caller nor other senders, and `deliver`
  // gets each complete command in the order they complete. Drops what
  // accept() drops. `deliver` runs on the serving thread and must not block
  // (it queues the command for the thread that handles it). Fails when
  // already serving or when the thread cannot start.
  Status serve(CommandSink deliver, std::chrono::milliseconds readTimeout = kCommandReadTimeout);

 private:
  CommandListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  void serveLoop(const std::stop_token& stop, const CommandSink& deliver, std::chrono::milliseconds readTimeout);

  UniqueFd fd_;
  std::string path_;
  // The socket file as bound: only that file is removed at the end, never
  // the marker of an instance that started after this one let go.
  dev_t dev_;
  ino_t ino_;
  // Wakes the serving thread's poll when it is asked to stop.
  UniqueFd wake_;
  // Declared last: it ends (joined in the destructor's body) before any
  // descriptor it polls is closed.
  std::jthread server_;
};

// Returns whether an instance listens on the marker `name` (the window
// search): kNotFound when none does. The probe connection carries no bytes,
// which the listener drops unseen.
Status findInstance(std::string_view name);

// Sends `bytes` to the instance listening on `name` and waits until it has
// handled them, at most `timeout`: kNotFound when none listens, kTimeout when
// it does not answer in time.
Status sendCommand(std::string_view name, std::string_view bytes, std::chrono::milliseconds timeout);

// The command bytes for a command text, as WM_COPYDATA carries them: the
// text without a terminating zero, and an empty text as one zero byte.
std::string commandMessageBytes(std::string_view command);

}  // namespace ostrella
