// Class registration of the Outlook Express engine.
#include "oe_engine/classes.h"

#include <atomic>
#include <memory>
#include <string>

#include "common/log.h"
#include "oe_engine/cls_utility.h"
#include "oe_engine/cls_utility_oe.h"

namespace ostrella::oe {

namespace {

std::atomic<bool> gFallbackLogged{false};

template <class Class>
Result<automation::ObjectRef> createInProcess() {
  return automation::ObjectRef(std::make_shared<Class>());
}

// Tries the engine server first; when no bus or no server answers, the
// object is made here, so filtering never stops for want of a bus.
template <class Class>
automation::Factory remoteOrInProcess(std::string_view progId) {
  return [progId]() -> Result<automation::ObjectRef> {
    auto remote = automation::dbus::createRemoteObject(engineServiceAddress(), progId);
    if (remote) {
      gFallbackLogged = false;
      return remote;
    }
    if (remote.error().code != Error::Code::kUnavailable) return remote;
    if (!gFallbackLogged.exchange(true))
      writeLog(programName() + ".main.createObject",
               "the engine server cannot be reached (" + remote.error().message +
                   "); OstrellaExpressUtil's classes run in this process");
    return createInProcess<Class>();
  };
}

}  // namespace

const automation::dbus::ServiceAddress& engineServiceAddress() {
  static const automation::dbus::ServiceAddress address{"org.ostrella.OstrellaExpressUtil",
                                                       "/org/ostrella/OstrellaExpressUtil"};
  return address;
}

void registerExpressUtilClasses() {
  automation::registerClass(kUtilityOEProgId, "", remoteOrInProcess<clsUtilityOE>(kUtilityOEProgId));
  automation::registerClass(kUtilityProgId, "", remoteOrInProcess<clsUtility>(kUtilityProgId));
}

void registerInProcessClasses() {
  automation::registerClass(kUtilityOEProgId, "", createInProcess<clsUtilityOE>);
  automation::registerClass(kUtilityProgId, "", createInProcess<clsUtility>);
}

namespace internal {
void forgetFallbackNotice() { gFallbackLogged = false; }
}  // namespace internal

}  // namespace ostrella::oe
