// libOstrellaForOutlook.so: the four entry points of an in-process server.
// A host calls DllRegisterServer to put the add-in's class (and what it
// stands on) into its class table, then creates "OstrellaForOutlook.Connect"
// by ProgID, or asks DllGetClassObject for it directly. Nothing escapes
// them: every failure stays inside and is returned as a code.
#include <memory>
#include <string_view>

#include "outlook_addin/connect.h"
#include "platform/ascii.h"

namespace {
constexpr int kOk = 0;
constexpr int kFalse = 1;
constexpr int kFailed = 2;
constexpr int kClassNotAvailable = 3;
}  // namespace

extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {
  try {
    ostrella::outlook::addin::registerOutlookAddinClasses();
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

extern "C" __attribute__((visibility("default"))) int DllUnregisterServer() {
  try {
    ostrella::outlook::addin::unregisterOutlookAddinClasses();
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

// Makes a new Connect into `out` (a std::shared_ptr<automation::Object>*)
// when `progId` names it (ProgID or class identifier, any case).
extern "C" __attribute__((visibility("default"))) int DllGetClassObject(const char* progId, void* out) {
  try {
    namespace addin = ostrella::outlook::addin;
    if (!progId || !out) return kFailed;
    const std::string_view id(progId);
    if (!ostrella::ascii::equalsIgnoreCase(id, addin::kConnectProgId) &&
        !ostrella::ascii::equalsIgnoreCase(id, addin::kConnectClsid))
      return kClassNotAvailable;
    *static_cast<std::shared_ptr<ostrella::automation::Object>*>(out) = std::make_shared<addin::Connect>();
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

// 0 when no Connect lives (the library may be unloaded), else 1.
extern "C" __attribute__((visibility("default"))) int DllCanUnloadNow() {
  try {
    return ostrella::outlook::addin::Connect::liveObjects() == 0 ? kOk : kFalse;
  } catch (...) {
    return kFalse;
  }
}
