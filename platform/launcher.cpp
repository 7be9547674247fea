// The process's launcher and shell configuration: the one place the
// environment's shell settings are read and the backend is chosen.
#include "platform/launcher.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace ostrella::shell {

namespace {

std::mutex gMu;
std::optional<ShellConfig> gConfig;   // guarded by gMu
std::shared_ptr<Launcher> gLauncher;  // guarded by gMu; null: the system one

// The system launcher before start-up fixed a configuration: it takes the
// configuration at each call, as the environment says at that moment.
class FollowingLauncher final : public Launcher {
 public:
  Status startProgram(std::string_view program, const std::vector<std::string>& args) override {
    return makeSystemLauncher(processShellConfig())->startProgram(program, args);
  }
  Status openDocument(std::string_view target) override {
    return makeSystemLauncher(processShellConfig())->openDocument(target);
  }
};

}  // namespace

ShellConfig ShellConfig::fromEnvironment() {
  ShellConfig config;
  if (const char* dir = std::getenv("OSTRELLA_PROGRAM_DIR"); dir && *dir) {
    config.programFolder = dir;
  } else {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    config.programFolder = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  }
  if (const char* opener = std::getenv("OSTRELLA_OPEN"); opener && *opener) config.opener = opener;
  return config;
}

std::optional<ShellConfig> useShellConfig(std::optional<ShellConfig> config) {
  std::lock_guard lock(gMu);
  std::swap(gConfig, config);
  return config;
}

ShellConfig processShellConfig() {
  {
    std::lock_guard lock(gMu);
    if (gConfig) return *gConfig;
  }
  return ShellConfig::fromEnvironment();
}

std::shared_ptr<Launcher> useLauncher(std::shared_ptr<Launcher> launcher) {
  std::lock_guard lock(gMu);
  std::swap(gLauncher, launcher);
  return launcher;
}

std::shared_ptr<Launcher> processLauncher() {
  static const auto system = std::make_shared<FollowingLauncher>();
  std::lock_guard lock(gMu);
  return gLauncher ? gLauncher : system;
}

}  // namespace ostrella::shell
