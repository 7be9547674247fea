// Judging read-ahead messages on worker threads.
#include "oe_bridge/judge_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "common/log.h"
#include "oe_bridge/call_watchdog.h"
#include "oe_bridge/engine_breaker.h"
#include "oe_bridge/pop3_dialogue.h"
#include "platform/automation.h"

namespace ostrella::oe {

namespace {

constexpr std::string_view kTag = "OEBridge.pop3Proxy.checkForSpam";

std::atomic<std::size_t>& live() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Takes a place under the process-wide cap; false when there is none.
bool reserveWorker() {
  std::size_t now = live().load();
  while (now < kJudgeWorkersCap)
    if (live().compare_exchange_weak(now, now + 1)) return true;
  return false;
}

}  // namespace

struct JudgePool::EngineSlot {
  automation::ObjectRef object;
  bool unusable = false;  // the class cannot be created: not retried
};

std::shared_ptr<JudgePool> JudgePool::create(Options options, StartThread start) {
  UniqueFd ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready) return nullptr;
  return std::shared_ptr<JudgePool>(new JudgePool(std::move(options), std::move(start), std::move(ready)));
}

JudgePool::JudgePool(Options options, StartThread start, UniqueFd ready)
    : options_(std::move(options)), start_(std::move(start)), ready_(std::move(ready)) {}

JudgePool::~JudgePool() = default;

std::size_t JudgePool::liveWorkers() { return live().load(); }

bool JudgePool::submit(std::uint64_t id, std::string& wire) {
  auto job = std::make_shared<Job>();
  job->id = id;
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (idle_ < queue_.size() + 1 && workers_ < options_.workers && reserveWorker()) {
      ++workers_;
      spawn = true;
    } else if (workers_ == 0) {
      // The process has all the judges it may: a pool without one of its
      // own would hold the message for good.
      return false;
    }
    job->wire = std::move(wire);
    queue_.push_back(job);
  }
  cv_.notify_one();
  if (spawn) {
    const bool started = start_([self = shared_from_this()] {
      self->work();
      --live();
    });
    if (!started) {
      --live();
      std::lock_guard lock(mu_);
      --workers_;
      if (workers_ == 0) {
        // Nobody will take the job: it was not accepted.
        std::erase(queue_, job);
        wire = std::move(job->wire);
        return false;
      }
    }
  }
  return true;
}

std::vector<std::pair<std::uint64_t, std::string>> JudgePool::take() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(ready_.get(), &count, sizeof count);
  std::lock_guard lock(mu_);
  return std::exchange(done_, {});
}

void JudgePool::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

void JudgePool::deliver(const std::shared_ptr<Job>& job, std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (job->delivered || closed_) return;
    job->delivered = true;
    done_.emplace_back(job->id, std::move(bytes));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(ready_.get(), &one, sizeof one);
}

void JudgePool::work() {
  // Made on this thread, on first use, like the session's own engine.
  EngineSlot engine;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      --idle_;
      if (closed_) {
        --workers_;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      judge(job, engine);
    } catch (const std::exception& e) {
      writeLog(kTag, e.what());
      deliver(job, job->wire);
    }
  }
}

void JudgePool::judge(const std::shared_ptr<Job>& job, EngineSlot& engine) {
  if (engine.unusable) return deliver(job, job->wire);
  auto& breaker = EngineBreaker::instance();
  const EngineBreaker::Call call = breaker.admit();
  if (call == 0) return deliver(job, job->wire);
  // Shared with the engine: an unchanged message comes back as this text.
  const auto text = std::make_shared<const std::string>(unstuffMessage(job->wire));
  // A call that overruns lets its message go on unchanged at once; the
  // worker stays with the call and drops its late answer.
  auto& watchdog = CallWatchdog::instance();
  const auto ticket = watchdog.arm(std::chrono::steady_clock::now() + options_.engineTimeout,
                                   [self = shared_from_this(), job, call, timeout = options_.engineTimeout] {
                                     EngineBreaker::instance().overran(call, timeout);
                                     self->deliver(job, job->wire);
                                   });
  std::optional<std::string> judged;
  bool answered = false, lost = false;
  if (!engine.object) {
    auto made = automation::createObject(options_.progId);
    if (made) {
      engine.object = std::move(*made);
    } else {
      engine.unusable = true;
      writeLog(kTag, "cannot create " + options_.progId + ": " + made.error().message);
    }
  }
  if (engine.object) {
    std::vector<automation::Variant> args;
    args.emplace_back(text);
    auto result = engine.object->invoke("checkForSpam", args);
    if (!result) {
      lost = result.error().code == Error::Code::kUnavailable || result.error().code == Error::Code::kTimeout;
      answered = !lost;
      writeLog(kTag, result.error().message + (lost ? "; the next message goes to a new engine object" : std::string()));
    } else {
      answered = true;
      if (result->type() != automation::Variant::Type::kString) {
        if (auto s = result->toString()) judged = std::move(*s);
      } else if (result->sharedString() != text) {
        judged = result->takeString();
      }
    }
  }
  const bool inTime = watchdog.disarm(ticket);
  breaker.returned(call, answered);
  if (lost) engine.object = nullptr;
  if (!inTime) return;  // its message has gone on unchanged
  // An unchanged message goes on exactly as the server sent it.
  if (judged && !equalsUnstuffed(*judged, job->wire)) return deliver(job, stuffMessage(*judged));
  deliver(job, std::move(job->wire));
}

}  // namespace ostrella::oe
