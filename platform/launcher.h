// The shell's "Open" as a seam: a Launcher starts a program of the suite from
// the program folder or hands a document or web address to the desktop's
// opener, always with an argv, never through a shell. The process's launcher
// is the system one (launcher_posix.cpp) unless a test installs another
// (launcher_fake.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::shell {

// How programs and documents are started. Deployment sets it through the
// environment, read once by fromEnvironment().
struct ShellConfig {
  // The folder the suite's programs are installed in.
  std::filesystem::path programFolder;
  // The program that opens documents and web addresses (looked up in PATH).
  std::string opener = "xdg-open";

  // Returns $OSTRELLA_PROGRAM_DIR (else the folder of the running program)
  // and $OSTRELLA_OPEN (else "xdg-open"); empty variables count as unset.
  static ShellConfig fromEnvironment();
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts `program` (a file name in the program folder) with `args` as its
  // argv after argv[0]. Fails when the program cannot be started; the
  // program is not waited for.
  virtual Status startProgram(std::string_view program, const std::vector<std::string>& args) = 0;
  // Runs the opener with `target` as its one argument. Fails when the opener
  // cannot be started (what it then does is not observed).
  virtual Status openDocument(std::string_view target) = 0;
};

// Returns the system launcher for `config`: posix_spawn, and every child
// reaped once it ends, so none lingers as a zombie.
std::shared_ptr<Launcher> makeSystemLauncher(ShellConfig config);

// Start-up: fixes the process's configuration (main, through startUp) and
// returns the one it replaces. Until then (or after nullopt) it is read from
// the environment at each use, which is what a test that sets the variables
// after the process began relies on.
std::optional<ShellConfig> useShellConfig(std::optional<ShellConfig> config);
// Returns the configuration fixed at start-up, else the environment's.
ShellConfig processShellConfig();

// Makes `launcher` the process's launcher and returns the one it replaces
// (null: the system launcher on processShellConfig()). Tests install a fake
// here and put the old one back.
std::shared_ptr<Launcher> useLauncher(std::shared_ptr<Launcher> launcher);
// Returns the process's launcher; never null.
std::shared_ptr<Launcher> processLauncher();

}  // namespace ostrella::shell
