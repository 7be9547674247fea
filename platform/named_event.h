// Stand-in for the system's named auto-reset events, which let two programs
// of one user signal each other by name.
//
// Each event is a small file in the runtime folder's "events" subfolder,
// mapped shared by every handle. Its first 32-bit word is the signalled
// state, waited on with a futex that is not process-private, so a set in one
// process wakes a wait in another without polling. Every handle holds a
// shared flock on the file: the kernel drops it when a holder closes or dies,
// so the event ends with its last handle even after kill -9. A non-blocking
// exclusive flock tells whether anyone still holds the event; that test and
// every creation and removal of an event file happen under one lock file of
// the folder, so a closing handle, a crashed holder's file and a new create
// or open cannot overtake each other. A file left by a crashed holder is
// therefore never opened: open() reports it missing, create() replaces it.
//
// Rejected alternatives: POSIX named semaphores (sem_open) are counting, not
// auto-reset, and outlive their holders until unlinked, so a crash would
// leave a live-looking event; a Unix socket per event needs a serving thread
// in the creator; eventfd cannot be found by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace ostrella {

// The longest event name, in bytes; the file name must fit a file system's
// 255-byte limit with room to spare.
inline constexpr std::size_t kMaxEventNameBytes = 200;

// An auto-reset event: one set() releases exactly one wait(); a set with
// nobody waiting stays signalled until one wait() takes it, and further sets
// before that change nothing. Closing a handle is destroying the object.
// set() and wait() may be called from several threads at once; the object
// must outlive them.
// Attention: when a set() comes while an earlier set() has woken a waiter
// that has not yet taken the signal, the second set() is lost (the event is
// still signalled at that moment). The system's events release two waiters
// there; with one waiter per event, as the programs use them, nothing
// differs.
class NamedEvent {
 public:
  // What a handle opened with open() may do.
  enum class Access {
    kModify,  // set() only, like EVENT_MODIFY_STATE
    kFull,    // set() and wait(), like EVENT_ALL_ACCESS
  };

  enum class WaitResult {
    kSignalled,
    kTimedOut,
    kFailed,  // the handle has no wait access (opened with kModify)
  };

  // Waits without end when passed to wait().
  static constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

  // Creates the event `name`, not signalled, with full access. When a live
  // event of that name exists it is opened instead, as the system does, and
  // openedExisting() tells so. Fails with kInvalidArgument for an empty name,
  // one longer than kMaxEventNameBytes or one holding '/' or a zero byte,
  // and with kUnavailable when the runtime folder cannot be used.
  static Result<std::unique_ptr<NamedEvent>> create(std::string_view name);

  // Opens the live event `name`; fails with kNotFound when no process holds
  // it (never created, or its last handle closed or died), and with
  // kInvalidArgument for a bad name as create() does.
  static Result<std::unique_ptr<NamedEvent>> open(std::string_view name, Access access);

  // Closes the handle; the last handle removes the event.
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Signals the event: releases one waiter, or stays signalled for the next.
  void set();

  // Waits until the event is signalled, taking the signal (auto-reset), or
  // until `timeout` passes; 0 only tests and takes a pending signal, and
  // kInfinite (or anything over a year) waits without end. A
  // polling worker waits a short `timeout` on each of its events in turn.
  WaitResult wait(std::chrono::milliseconds timeout);

  // Waits until one of `events` (each opened with full access) is
  // signalled and takes that one's signal, as WaitForMultipleObjects does:
  // the index of the first signalled one in the order given, or -1 when
  // `timeout` passed first (or an event lacks wait access). Every set()
  // rings a doorbell shared by all events of the session, so the wait wakes
  // at once whichever event is set.
  static int waitAny(std::span<NamedEvent* const> events, std::chrono::milliseconds timeout);

  // Whether create() found the event live already and opened it.
  bool openedExisting() const { return openedExisting_; }

 private:
  NamedEvent(UniqueFd fd, std::uint32_t* word, std::string folder, std::string path, Access access,
             bool openedExisting)
      : fd_(std::move(fd)), word_(word), folder_(std::move(folder)), path_(std::move(path)), access_(access),
        openedExisting_(openedExisting) {}

  UniqueFd fd_;          // holds the shared flock for as long as the handle lives
  std::uint32_t* word_;  // the signalled word in the shared mapping
  std::string folder_;
  std::string path_;
  Access access_;
  bool openedExisting_;
};

}  // namespace ostrella
