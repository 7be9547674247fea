// libOstrellaUtilOutlook.so: the in-process server's one export. A host
// that loads the library calls DllRegisterServer to put its classes into
// the host's class table; they are then created by ProgID.
#include "outlook_util/classes.h"

extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {
  try {
    ostrella::outlook::registerOutlookUtilClasses();
    return 0;
  } catch (...) {
    return 1;
  }
}
