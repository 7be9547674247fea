// The spam engine as one session sees it: its own
// "OstrellaExpressUtil.clsUtilityOE" object, created on first use and called
// by name with each message, on a thread of its own so that an engine that
// does not answer cannot hold the session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrella::oe {

inline constexpr std::string_view kEngineProgId = "OstrellaExpressUtil.clsUtilityOE";

class EngineExaminer {
 public:
  explicit EngineExaminer(std::chrono::milliseconds timeout);
  ~EngineExaminer();
  EngineExaminer(const EngineExaminer&) = delete;
  EngineExaminer& operator=(const EngineExaminer&) = delete;

  // Returns the engine's text for `text` (the message, tagged when spam),
  // or nullopt when the message is to pass unchanged: the engine cannot be
  // created, its call fails, or it does not answer within the time-out
  // (after which this session asks it no more). Each trouble writes one log
  // line.
  std::optional<std::string> checkForSpam(std::string_view text);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds timeout_;
  bool abandoned_ = false;
};

}  // namespace ostrella::oe
