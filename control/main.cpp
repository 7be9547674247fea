// OstrellaControl: the control panel program.
#include "common/log.h"
#include "control/control_app.h"
#include "oe_engine/classes.h"

int main(int argc, char** argv) {
  ostrella::setProgram("OstrellaControl", ostrella::FailurePolicy::kLog);
  ostrella::oe::registerExpressUtilClasses();
  return ostrella::control::runControlPanel(argc, argv);
}
