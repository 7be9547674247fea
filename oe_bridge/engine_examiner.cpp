// One session's spam engine object.
#include "oe_bridge/engine_examiner.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/automation.h"

namespace ostrella::oe {

namespace {
constexpr std::string_view kTag = "OEBridge.pop3Proxy.checkForSpam";
}

// What the session and its engine thread share; it outlives the session
// when the thread is stuck in an engine call that never returns.
struct EngineExaminer::Shared {
  // `mu` guards request, reply and stop; `cv` wakes the engine thread for a request and the
  // session for a reply.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> request;
  // The outer optional is set once the thread has finished a request; an inner nullopt means there
  // was no usable answer.
  std::optional<std::optional<std::string>> reply;
  bool stop = false;
  std::thread thread;

  void run() {
    automation::ObjectRef engine;
    bool createFailed = false;
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || request; });
        // On stop the thread still handles a request that is already waiting, and ends only when
        // none is left.
        if (!request) break;
        text = std::move(*request);
        request.reset();
      }
      std::optional<std::string> answer;
      // The engine is created on the first request only; after a failed creation it is not tried
      // again, so each later message gets nullopt without another log line.
      if (!engine && !createFailed) {
        auto created = automation::createObject(kEngineProgId);
        if (created) {
          engine = std::move(*created);
        } else {
          createFailed = true;
          writeLog(kTag, "cannot create " + std::string(kEngineProgId) + ": " + created.error().message);
        }
      }
      if (engine) {
        try {
          auto result = engine->call("checkForSpam", {automation::Variant(std::move(text))});
          if (result) {
            auto s = result->toString();
            // A result that is not text leaves `answer` empty, so the message passes unchanged.
            if (s) answer = std::move(*s);
          } else {
            writeLog(kTag, result.error().message);
          }
        } catch (const std::exception& e) {
          writeLog(kTag, e.what());
        }
      }
      std::lock_guard lock(mu);
      // The reply is set even when empty, so the waiting checkForSpam wakes and does not run into
      // its time-out.
      reply = std::move(answer);
      cv.notify_all();
    }
    // The object ends on the thread that made it.
    engine.reset();
  }
};

EngineExaminer::EngineExaminer(std::chrono::milliseconds timeout) : timeout_(timeout) {}

EngineExaminer::~EngineExaminer() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
    shared_->cv.notify_all();
  }
  if (abandoned_)
    shared_->thread.detach();  // it still holds `shared_` and ends when the call returns
  else
    shared_->thread.join();
}

std::optional<std::string> EngineExaminer::checkForSpam(std::string_view text) {
  // After one time-out, every later call returns nullopt at once and the engine is not asked
  // again.
  if (abandoned_) return std::nullopt;
  if (!shared_) {
    shared_ = std::make_shared<Shared>();
    // The thread holds its own copy of the shared_ptr, so Shared stays alive after a detach while
    // the thread is still inside an engine call.
    shared_->thread = std::thread([s = shared_] { s->run(); });
  }
  std::unique_lock lock(shared_->mu);
  shared_->request = std::string(text);
  // Clears any earlier reply, so the wait below stops only for this request's answer.
  shared_->reply.reset();
  shared_->cv.notify_all();
  if (!shared_->cv.wait_for(lock, timeout_, [&] { return shared_->reply.has_value(); })) {
    abandoned_ = true;
    lock.unlock();
    // Whole seconds by integer division: a 2500 ms time-out is logged as 2 s.
    writeLog(kTag, "the engine did not answer within " + std::to_string(timeout_.count() / 1000) +
                       " s; messages of this session pass unexamined");
    return std::nullopt;
  }
  auto answer = std::move(*shared_->reply);
  shared_->reply.reset();
  return answer;
}

}  // namespace ostrella::oe
