// OEAddInClass: the control panel's switch for the Outlook Express bridge,
// which runs the POP3 filtering proxy inside this process.
#pragma once

#include <string>

#include "control/express_accounts.h"
#include "platform/result.h"

namespace ostrella::control {

// The bridge library's file, in the program folder or the private library
// folder beside it (shell::libraryPath).
inline constexpr const char* kBridgeLibrary = "libOEBridge.so";

class OEAddInClass {
 public:
  // Calls the bridge's EnableAddin. The library is loaded by name at the
  // first call; a missing library or export, or a failure inside, writes
  // "OstrellaControl.OEAddInClass.enable" and its cause to the log.
  void Enable();
  // Calls the bridge's DisableAddin, with the tag
  // "OstrellaControl.OEAddInClass.disable" on failure.
  void Disable();
  // Returns where the bridge's proxy listens, or why it does not (also
  // when the library or its ProxyListenAddress export is missing: a proxy
  // nobody can vouch for is taken as not listening).
  Result<ProxyAddress> listenAddress();

 private:
  // Loads the bridge at the first call; the error text on failure.
  std::string load();
  // Calls the export `name` of the bridge; the error text on failure.
  std::string callExport(const char* name);

  // Loaded at the first call and never unloaded: the bridge's threads may
  // still run after its DisableAddin returns.
  void* library_ = nullptr;
};

}  // namespace ostrella::control
