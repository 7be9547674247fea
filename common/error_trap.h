// The design's error trap for a member of a class: a failure inside it goes
// up as Trapped (need() turns an expected failure into one) and ends at the
// member's trap, which writes one log line with the member's tag and goes on
// with a neutral result.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "platform/result.h"

namespace ostrella {

class Trapped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
T need(Result<T> r) {
  if (!r) throw Trapped(r.error().message);
  return std::move(*r);
}
inline void need(const Status& st) {
  if (!st) throw Trapped(st.error().message);
}

// Runs `body` under the trap whose tag is `tagPrefix` + `name`.
template <class Body>
void trapWithTag(std::string_view tagPrefix, std::string_view name, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    writeLog(std::string(tagPrefix) + std::string(name), e.what());
  } catch (...) {
    writeLog(std::string(tagPrefix) + std::string(name), "unknown failure");
  }
}

}  // namespace ostrella
