// A launcher for tests: it starts nothing and records what it was asked to
// start; a test can also preset a failure. ScopedLauncher installs one as the
// process's launcher for a test's lifetime.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher.h"

namespace ostrella::shell {

// One start: a suite program with its arguments, or a document for the
// opener (no arguments).
struct Launch {
  enum class Kind { kProgram, kDocument };
  Kind kind;
  std::string target;  // the program's file name, or the document
  std::vector<std::string> args;
  bool operator==(const Launch&) const = default;
};

class RecordingLauncher final : public Launcher {
 public:
  Status startProgram(std::string_view program, const std::vector<std::string>& args) override;
  Status openDocument(std::string_view target) override;

  // Test control: returns the starts made so far, oldest first. A failed
  // start is not among them, as the system launcher starts nothing then.
  std::vector<Launch> launches() const;
  // Makes every later call fail with `error` (nullopt: succeed again).
  void failWith(std::optional<Error> error);

 private:
  Status record(Launch launch);

  mutable std::mutex mu_;
  std::vector<Launch> launches_;  // guarded by mu_
  std::optional<Error> failure_;  // guarded by mu_
};

// Makes `launcher` the process's launcher until destroyed, then puts the
// previous one back.
class ScopedLauncher {
 public:
  explicit ScopedLauncher(std::shared_ptr<Launcher> launcher) : previous_(useLauncher(std::move(launcher))) {}
  ~ScopedLauncher() { useLauncher(std::move(previous_)); }
  ScopedLauncher(const ScopedLauncher&) = delete;
  ScopedLauncher& operator=(const ScopedLauncher&) = delete;

 private:
  std::shared_ptr<Launcher> previous_;
};

}  // namespace ostrella::shell
