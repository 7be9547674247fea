// OEAddInClass: binds the bridge's exports with dlopen at the first call.
#include "control/oe_addin.h"

#include <dlfcn.h>

#include "common/log.h"
#include "platform/shell.h"

namespace ostrella::control {

namespace {

using AddinExport = int (*)();

}  // namespace

std::string OEAddInClass::callExport(const char* name) {
  if (!library_) {
    const std::string file = (shell::programFolder() / kBridgeLibrary).string();
    library_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
      const char* why = ::dlerror();
      return why ? why : "cannot load " + file;
    }
  }
  ::dlerror();
  void* symbol = ::dlsym(library_, name);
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
