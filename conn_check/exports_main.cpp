// libOstrellaConnectionChecker.so: DllRegisterServer puts CNetConnect into
// the loading process's class table.
#include "conn_check/cnet_connect.h"

extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {
  try {
    ostrella::netcheck::registerConnectionCheckerClasses();
    return 0;
  } catch (...) {
    return 1;
  }
}
