// The recording launcher for tests.
#include "platform/launcher_fake.h"

namespace ostrella::shell {

// While a failure is set, every launch returns it and is not recorded; the check and the append
// share one lock, so a launch is either recorded or failed, never both.
Status RecordingLauncher::record(Launch launch) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  launches_.push_back(std::move(launch));
  return {};
}

Status RecordingLauncher::startProgram(std::string_view program, const std::vector<std::string>& args) {
  return record({Launch::Kind::kProgram, std::string(program), args});
}

Status RecordingLauncher::openDocument(std::string_view target) {
  return record({Launch::Kind::kDocument, std::string(target), {}});
}

// Returns a copy taken under the lock, so callers can read it while other threads keep launching.
std::vector<Launch> RecordingLauncher::launches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

// Passing nullopt clears the failure.
void RecordingLauncher::failWith(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

}  // namespace ostrella::shell
