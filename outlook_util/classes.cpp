// Class registration of the Outlook side's library.
#include "outlook_util/classes.h"

#include "common/suite.h"
#include "mail_store/safe_items.h"
#include "oe_engine/cls_utility.h"
#include "outlook_util/cls_utility_outlook.h"
#include "outlook_util/gateway_object.h"
#include "platform/thread_host.h"

namespace ostrella::outlook {

// The mail-store and thread-host classes are registered first, as the objects registered after
// them stand on those. Each factory makes a new object per creation; the engine's clsUtility gets
// the Outlook side's policy.
void registerOutlookUtilClasses() {
  mailstore::registerMailStoreClasses();
  threadhost::registerThreadHostClasses();
  automation::registerClass(suite::kUtilityOutlookProgId, "", []() -> Result<automation::ObjectRef> {
    return automation::ObjectRef(std::make_shared<clsUtilityOutlook>());
  });
  automation::registerClass(suite::kOutlookUtilityProgId, "", []() -> Result<automation::ObjectRef> {
    return automation::ObjectRef(std::make_shared<oe::clsUtility>(oe::UtilityPolicy::outlookSide()));
  });
  // The gateway client is whatever makeGatewayClientObject returns, passed on as is.
  automation::registerClass(kGatewayClientProgId, "", []() { return makeGatewayClientObject(); });
}

}  // namespace ostrella::outlook
