// Class registration of the Outlook Express engine.
#include "oe_engine/classes.h"

namespace ostrella::oe {

void registerExpressUtilClasses() {}

}  // namespace ostrella::oe
