// OEAddInClass: the control panel's switch for the Outlook Express bridge,
// which runs the POP3 filtering proxy inside this process.
#pragma once

#include <string>

namespace ostrella::control {

// The bridge library's file in the program folder.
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

 private:
  // Calls the export `name` of the bridge; the error text on failure.
  std::string callExport(const char* name);

  // Loaded at the first call and never unloaded: the bridge's threads may
  // still run after its DisableAddin returns.
  void* library_ = nullptr;
};

}  // namespace ostrella::control
