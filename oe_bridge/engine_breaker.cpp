// The process-wide engine breaker.
#include "oe_bridge/engine_breaker.h"

#include <string>

#include "common/log.h"

namespace ostrella::oe {

namespace {
constexpr std::string_view kTag = "OEBridge.pop3Proxy.checkForSpam";
}  // namespace

EngineBreaker& EngineBreaker::instance() {
  // Never destroyed: session threads may still report calls at exit.
  static auto* breaker = new EngineBreaker;
  return *breaker;
}

EngineBreaker::Call EngineBreaker::admit() {
  std::lock_guard lock(mu_);
  if (open_) {
    if (probe_ != 0) return 0;
    probe_ = next_;
  }
  inFlight_.insert(next_);
  return next_++;
}

void EngineBreaker::overran(Call call, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  // A call that returned just as its time ran out proves the engine answers.
  if (!inFlight_.contains(call)) return;
  // The stuck call is the probe: when (if ever) it returns, it tells.
  if (probe_ == 0) probe_ = call;
  if (open_) return;
  open_ = true;
  writeLog(kTag, "the engine did not answer within " + std::to_string(timeout.count()) +
                     " ms; messages pass unexamined until it answers again");
}

void EngineBreaker::returned(Call call, bool answered) {
  std::lock_guard lock(mu_);
  inFlight_.erase(call);
  if (probe_ == call) probe_ = 0;
  if (!answered || !open_) return;
  open_ = false;
  probe_ = 0;
  writeLog(kTag, "the engine answers again; messages are examined again");
}

bool EngineBreaker::isOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace ostrella::oe
