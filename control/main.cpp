// OstrellaControl: the control panel program.
#include "common/settings.h"
#include "control/control_app.h"
#include "oe_engine/classes.h"

// Runs the common start-up under the program's name and registers the engine's classes before the
// control panel runs; its result is the exit code.
int main(int argc, char** argv) {
  ostrella::startUp("OstrellaControl");
  ostrella::oe::registerExpressUtilClasses();
  return ostrella::control::runControlPanel(argc, argv);
}
