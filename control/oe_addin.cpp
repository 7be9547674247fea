// OEAddInClass: binds the bridge's exports with dlopen at the first call.
#include "control/oe_addin.h"

#include <dlfcn.h>

#include "common/log.h"
#include "platform/shell.h"

namespace ostrella::control {

namespace {

using AddinExport = int (*)();
using AddressExport = int (*)(char* text, int size);

}  // namespace

// Returns "" at once when the library is already open, so dlopen runs until it succeeds and then
// never again; RTLD_NOW resolves every symbol at load, so an unresolved reference fails here
// rather than at a later call.
std::string OEAddInClass::load() {
  if (library_) return {};
  const std::string file = shell::libraryPath(kBridgeLibrary).string();
  library_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_) return {};
  const char* why = ::dlerror();
  return why ? why : "cannot load " + file;
}

// Loads first, so a missing library reports load's text rather than a dlsym error.
std::string OEAddInClass::callExport(const char* name) {
  if (std::string error = load(); !error.empty()) return error;
  ::dlerror();
  // The bare dlerror call just above clears any pending error, so the text read after a failed
  // lookup belongs to this dlsym.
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

// The export fills `text` and returns the port; a port of zero or less turns whatever it wrote
// into the error message.
Result<ProxyAddress> OEAddInClass::listenAddress() {
  if (std::string error = load(); !error.empty()) return makeError(Error::Code::kUnavailable, error);
  ::dlerror();
  void* symbol = ::dlsym(library_, "ProxyListenAddress");
  if (!symbol) return makeError(Error::Code::kUnavailable, "the bridge does not tell where its proxy listens");
  // Zeroed so that the text is terminated even when the export writes nothing.
  char text[512] = {};
  const int port = reinterpret_cast<AddressExport>(symbol)(text, sizeof text);
  if (port <= 0) return makeError(Error::Code::kUnavailable, text);
  return ProxyAddress{text, static_cast<std::uint32_t>(port)};
}

}  // namespace ostrella::control
