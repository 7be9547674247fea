// Named auto-reset events: a futex word in a shared file mapping, liveness
// by flock.
#include "platform/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "platform/runtime_dir.h"

namespace ostrella {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = sizeof(std::uint32_t);

constexpr std::chrono::milliseconds kEndless = std::chrono::hours(24 * 366);

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Status checkName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventNameBytes || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return makeError(Error::Code::kInvalidArgument, "bad event name \"" + std::string(name.substr(0, 64)) + "\"");
  }
  return {};
}

// The events subfolder of the runtime folder, created 0700 when missing.
Result<std::string> eventFolder() {
  auto folder = runtimeSubfolder("events");
  if (!folder) return folder.error();
  return folder->string();
}

// The event file's name: a suffix, so that no event name can be the
// folder's lock file or "." / "..".
std::string eventPath(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name) + ".event";
}

// The folder's lock, held around every liveness test and every creation or
// removal of an event file. A descriptor of its own per use: flock belongs
// to the open file description, so two threads of one process exclude each
// other too.
Result<UniqueFd> lockFolder(const std::string& folder) {
  const std::string path = folder + "/lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return makeError(Error::Code::kUnavailable, errnoText("cannot open " + path));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + path));
  }
  return fd;
}

enum class Liveness { kLive, kStale, kFailed };

// Whether a handle other than `fd`'s holds the event file: a holder's shared
// flock keeps the exclusive one from being granted. Attention: `fd` must
// hold no flock of its own (a conversion would drop it first). Called with
// the folder locked, so no handle comes or goes meanwhile except by dying,
// which only turns a live event stale.
Liveness liveness(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Liveness::kStale;
  return errno == EWOULDBLOCK ? Liveness::kLive : Liveness::kFailed;
}

Result<std::uint32_t*> mapWord(int fd, const std::string& path) {
  void* p = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return makeError(Error::Code::kUnavailable, errnoText("cannot map " + path));
  return static_cast<std::uint32_t*>(p);
}

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout, std::uint32_t bitset) {
  // Not FUTEX_PRIVATE_FLAG: the waiter and the setter may be different
  // processes, each with its own mapping of the file.
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, bitset);
}

// The doorbell every set() of this session rings: a counter word in the
// events folder's "doorbell" file, mapped once per process; nullptr when it
// cannot be (waitAny then looks at its events every millisecond).
std::uint32_t* doorbell() {
  static std::uint32_t* word = []() -> std::uint32_t* {
    auto folder = eventFolder();
    if (!folder) return nullptr;
    const std::string path = *folder + "/doorbell";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    if (static_cast<std::size_t>(st.st_size) < kFileBytes && ::ftruncate(fd.get(), kFileBytes) != 0) return nullptr;
    auto mapped = mapWord(fd.get(), path);
    return mapped ? *mapped : nullptr;
  }();
  return word;
}

timespec absolute(Clock::time_point deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  timespec until{};
  until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return until;
}

}  // namespace

Result<std::unique_ptr<NamedEvent>> NamedEvent::create(std::string_view name) {
  if (auto st = checkName(name); !st) return st.error();
  auto folder = eventFolder();
  if (!folder) return folder.error();
  auto guard = lockFolder(*folder);
  if (!guard) return guard.error();
  const std::string path = eventPath(*folder, name);

  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd) {
    const Liveness state = liveness(fd.get());
    if (state == Liveness::kFailed) return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + path));
    if (state == Liveness::kLive) {
      if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + path));
      }
      auto word = mapWord(fd.get(), path);
      if (!word) return word.error();
      return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(fd), *word, *folder, path, Access::kFull, true));
    }
    // Left by a holder that died: a fresh file, so a half-made one or a stale
    // signal never carries over.
    ::unlink(path.c_str());
    fd.reset();
  } else if (errno != ENOENT) {
    return makeError(Error::Code::kUnavailable, errnoText("cannot open " + path));
  }

  fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return makeError(Error::Code::kUnavailable, errnoText("cannot create " + path));
  // A zero-filled word: not signalled. The shared flock is taken last; a
  // creator dying before it leaves a stale file, which the next create or
  // open clears.
  if (::ftruncate(fd.get(), kFileBytes) != 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    const Error error = makeError(Error::Code::kUnavailable, errnoText("cannot set up " + path));
    ::unlink(path.c_str());
    return error;
  }
  auto word = mapWord(fd.get(), path);
  if (!word) {
    ::unlink(path.c_str());
    return word.error();
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(fd), *word, *folder, path, Access::kFull, false));
}

Result<std::unique_ptr<NamedEvent>> NamedEvent::open(std::string_view name, Access access) {
  if (auto st = checkName(name); !st) return st.error();
  auto folder = eventFolder();
  if (!folder) return folder.error();
  auto guard = lockFolder(*folder);
  if (!guard) return guard.error();
  const std::string path = eventPath(*folder, name);

  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return makeError(Error::Code::kNotFound, "no event \"" + std::string(name) + "\"");
    return makeError(Error::Code::kUnavailable, errnoText("cannot open " + path));
  }
  switch (liveness(fd.get())) {
    case Liveness::kLive:
      break;
    case Liveness::kStale:
      ::unlink(path.c_str());
      return makeError(Error::Code::kNotFound, "no event \"" + std::string(name) + "\" (its holders are gone)");
    case Liveness::kFailed:
      return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + path));
  }
  // A live file is complete: its creator sized it before taking its flock.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + path));
  }
  auto word = mapWord(fd.get(), path);
  if (!word) return word.error();
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(fd), *word, *folder, path, access, false));
}

NamedEvent::~NamedEvent() {
  ::munmap(word_, kFileBytes);
  // The last handle removes the file, so the folder does not fill up with
  // ended events. Without the folder lock (runtime folder gone) the file
  // stays; it is stale and the next create or open clears it.
  auto guard = lockFolder(folder_);
  if (!guard) return;
  // Converting the flock drops ours first; when the exclusive one is then
  // granted, no other handle is left.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
  fd_.reset();
}

void NamedEvent::set() {
  std::atomic_ref<std::uint32_t> signalled(*word_);
  signalled.store(1);
  futex(word_, FUTEX_WAKE, 1, nullptr, 0);
  if (std::uint32_t* bell = doorbell()) {
    std::atomic_ref<std::uint32_t>(*bell).fetch_add(1);
    futex(bell, FUTEX_WAKE, INT_MAX, nullptr, 0);
  }
}

int NamedEvent::waitAny(std::span<NamedEvent* const> events, std::chrono::milliseconds timeout) {
  for (const NamedEvent* e : events) {
    if (!e || e->access_ != Access::kFull) return -1;
  }
  const bool endless = timeout >= kEndless;
  const auto deadline = endless ? Clock::time_point::max() : Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  std::uint32_t* bell = doorbell();
  for (;;) {
    // The doorbell is read before the events: a set() after the look
    // changes it, and the wait below returns at once.
    const std::uint32_t rung = bell ? std::atomic_ref<std::uint32_t>(*bell).load() : 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::uint32_t expected = 1;
      if (std::atomic_ref<std::uint32_t>(*events[i]->word_).compare_exchange_strong(expected, 0)) {
        return static_cast<int>(i);
      }
    }
    const auto now = Clock::now();
    if (!endless && now >= deadline) return -1;
    if (!bell) {
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(1), deadline - now));
      continue;
    }
    const timespec until = absolute(deadline);
    futex(bell, FUTEX_WAIT_BITSET, rung, endless ? nullptr : &until, FUTEX_BITSET_MATCH_ANY);
  }
}

NamedEvent::WaitResult NamedEvent::wait(std::chrono::milliseconds timeout) {
  if (access_ != Access::kFull) return WaitResult::kFailed;
  std::atomic_ref<std::uint32_t> signalled(*word_);
  // Anything beyond a year is taken as endless, so the deadline cannot overflow.
  const bool endless = timeout >= kEndless;
  const auto deadline = endless ? Clock::time_point::max() : Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    std::uint32_t expected = 1;
    if (signalled.compare_exchange_strong(expected, 0)) return WaitResult::kSignalled;
    const auto now = Clock::now();
    if (!endless && now >= deadline) return WaitResult::kTimedOut;
    // An absolute CLOCK_MONOTONIC deadline (what steady_clock reads), so
    // wake-ups that find the signal taken do not stretch the wait.
    timespec until{};
    if (!endless) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    if (futex(word_, FUTEX_WAIT_BITSET, 0, endless ? nullptr : &until, FUTEX_BITSET_MATCH_ANY) != 0) {
      // EAGAIN: set meanwhile; EINTR: a signal handler ran; ETIMEDOUT: the
      // loop's deadline test decides. Anything else is a broken mapping.
      assert(errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT);
    }
  }
}

}  // namespace ostrella
