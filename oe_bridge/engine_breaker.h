// Whether the spam engine is worth waiting for, shared by every session of
// the process. A hung engine would otherwise cost each new session a full
// engine time-out (mail programs often give up at 60 s): once a call
// overruns, sessions stop waiting on the engine and pass their messages
// unexamined at once, until a call returns again. Meanwhile one call at a
// time probes the engine: the one that overran, and after it returns without
// an answer, the next message's call.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

namespace ostrella::oe {

class EngineBreaker {
 public:
  using Call = std::uint64_t;

  // The one breaker of the process.
  static EngineBreaker& instance();

  // Returns a call number when the caller may call the engine now, 0 when
  // the message should pass unexamined (the engine is not answering and a
  // probe is already out).
  Call admit();
  // The call overran `timeout`: the first overrun opens the breaker (one
  // log line). Ignored for a call that has already returned.
  void overran(Call call, std::chrono::milliseconds timeout);
  // The call returned; `answered` when the engine itself answered (a result
  // or an error of its own), false when it could not be reached. An answer
  // closes the breaker (one log line).
  void returned(Call call, bool answered);
  // Whether sessions currently pass messages without waiting.
  bool isOpen() const;

  EngineBreaker() = default;
  EngineBreaker(const EngineBreaker&) = delete;
  EngineBreaker& operator=(const EngineBreaker&) = delete;

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  Call probe_ = 0;  // the call out while open, 0 for none
  Call next_ = 1;
  std::set<Call> inFlight_;
};

}  // namespace ostrella::oe
