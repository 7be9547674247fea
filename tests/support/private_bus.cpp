// The private session bus fixture.
#include "tests/support/private_bus.h"

#include <fstream>
#include <stdexcept>

namespace ostrella::testing {

// Writes the bus configuration, starts the daemon in the foreground, then takes its address from
// the first line it prints.
PrivateBus::PrivateBus(const std::filesystem::path& dir, const std::filesystem::path& serviceDir) {
  std::filesystem::create_directories(dir);
  const auto config = dir / "bus.conf";
  // The default policy allows every send, eavesdropping and owning any name, and the socket lives
  // in `dir`.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << (dir / "bus.socket").string()
                        << "</listen>\n"
                           "  <servicedir>"
                        << serviceDir.string()
                        << "</servicedir>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  // --nofork keeps the daemon a child of ours, so the ChildProcess destructor stops it;
  // --print-address writes the address on its stdout.
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--print-address", "--config-file=" + config.string()});
  // No line within ten seconds, or an empty one, means the daemon did not come up.
  auto line = daemon_->readLine(std::chrono::seconds(10));
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *line;
  // Set only after the daemon started, so the daemon does not get it; env_ is declared after
  // daemon_, so the variable is restored before the daemon is stopped.
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() = default;

void PrivateBus::writeService(const std::filesystem::path& serviceDir, const std::string& busName,
                              const std::string& exec) {
  std::filesystem::create_directories(serviceDir);
  // The file gives the bus name and the command the daemon runs to activate it.
  std::ofstream(serviceDir / (busName + ".service")) << "[D-BUS Service]\nName=" << busName << "\nExec=" << exec
                                                     << "\n";
}

}  // namespace ostrella::testing
