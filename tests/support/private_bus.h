// A private D-Bus session bus for tests: its own dbus-daemon, socket and
// folder of activatable services, so tests can watch D-Bus activation
// without touching the user's session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/test_env.h"

namespace ostrella::testing {

class PrivateBus {
 public:
  // Starts a bus in `dir` whose activatable services are the .service files
  // in `serviceDir`, and points DBUS_SESSION_BUS_ADDRESS at it while alive.
  // Attention: the daemon, and every service it starts, inherits this
  // process's environment as it is at this moment: set the hive, log and
  // program folders first.
  PrivateBus(const std::filesystem::path& dir, const std::filesystem::path& serviceDir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Writes `serviceDir`/`busName`.service that starts `exec` (a command line
  // as D-Bus reads it: words split at blanks, no shell).
  static void writeService(const std::filesystem::path& serviceDir, const std::string& busName,
                           const std::string& exec);

 private:
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace ostrella::testing
