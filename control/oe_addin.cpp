// OEAddInClass: binds the bridge's exports with dlopen at the first call.
#include "control/oe_addin.h"

#include <dlfcn.h>

#include <mutex>

#include "common/log.h"
#include "platform/shell.h"

namespace ostrella::control {

namespace {

using AddinExport = int (*)();

std::mutex gMu;
void* gLibrary = nullptr;  // loaded once, never unloaded: its threads may outlive a Disable

// Returns the library handle, loading it on first use; nullptr with `error` set.
void* bridgeLibrary(std::string& error) {
  std::lock_guard lock(gMu);
  if (gLibrary) return gLibrary;
  const std::string file = (shell::programFolder() / kBridgeLibrary).string();
  gLibrary = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!gLibrary) {
    const char* why = ::dlerror();
    error = why ? why : "cannot load " + file;
  }
  return gLibrary;
}

}  // namespace

std::string OEAddInClass::callExport(const char* name) {
  std::string error;
  void* library = bridgeLibrary(error);
  if (!library) return error;
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (!symbol) {
    const char* why = ::dlerror();
    return why ? why : std::string("no export ") + name;
  }
  // A C export: no exception crosses it (the bridge catches its own).
  [[maybe_unused]] const int result = reinterpret_cast<AddinExport>(symbol)();
  return {};
}

void OEAddInClass::Enable() {
  if (std::string error = callExport("EnableAddin"); !error.empty()) {
    writeLog("OstrellaControl.OEAddInClass.enable", error);
  }
}

void OEAddInClass::Disable() {
  if (std::string error = callExport("DisableAddin"); !error.empty()) {
    writeLog("OstrellaControl.OEAddInClass.disable", error);
  }
}

}  // namespace ostrella::control
