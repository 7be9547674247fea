// Judges one session's read-ahead messages on worker threads, each with an
// engine object of its own, so that a far reporting service is asked about
// several messages at once instead of one after the other. Results come
// back tagged with the caller's id, in whatever order they finish; a
// descriptor turns readable when one is waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace ostrella::oe {

// Worker threads of every pool in the process at once; a pool that would
// pass it runs with the workers it has.
inline constexpr std::size_t kJudgeWorkersCap = 64;

class JudgePool : public std::enable_shared_from_this<JudgePool> {
 public:
  // Starts `body` on a thread the caller owns and joins; false when it
  // cannot (then `body` never runs).
  using StartThread = std::function<bool(std::function<void()>)>;

  struct Options {
    std::size_t workers = 8;  // at most, started as messages queue up
    std::chrono::milliseconds engineTimeout = std::chrono::seconds(60);
    std::string progId;  // the engine's class
  };

  // Returns a pool, or null when its descriptor cannot be made.
  static std::shared_ptr<JudgePool> create(Options options, StartThread start);
  ~JudgePool();
  JudgePool(const JudgePool&) = delete;
  JudgePool& operator=(const JudgePool&) = delete;

  // Readable while judged messages wait in take().
  int readyFd() const { return ready_.get(); }

  // Queues a message for judging: `wire` is its body as the server sent it
  // (stuffed, with the "." line), moved from only when taken. False when
  // the pool is closed or has no worker and can start none.
  bool submit(std::uint64_t id, std::string& wire);

  // The messages judged since the last call: each id with the bytes to send
  // the client (the engine's text stuffed again, or the wire form when the
  // engine left it unchanged, failed or did not answer in time).
  std::vector<std::pair<std::uint64_t, std::string>> take();

  // Drops what is queued; idle workers end now, busy ones after their call.
  void close();

  // Worker threads running in this process (tests).
  static std::size_t liveWorkers();

 private:
  struct Job {
    std::uint64_t id = 0;
    std::string wire;
    bool delivered = false;  // guarded by the pool's mutex
  };

  struct EngineSlot;  // a worker's engine object

  JudgePool(Options options, StartThread start, UniqueFd ready);
  void work();
  void judge(const std::shared_ptr<Job>& job, EngineSlot& engine);
  // Hands a job's bytes to take(), once: a late call's answer after a
  // time-out is dropped.
  void deliver(const std::shared_ptr<Job>& job, std::string bytes);

  const Options options_;
  const StartThread start_;
  UniqueFd ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::pair<std::uint64_t, std::string>> done_;
  std::size_t workers_ = 0, idle_ = 0;
  bool closed_ = false;
};

}  // namespace ostrella::oe
