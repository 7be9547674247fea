// A client process for the engine server tests.
//
//   engine-test-client hold PROGID   creates the object, prints "ready" and
//                                    keeps it until killed
//   engine-test-client calls N       makes N GetFrom calls on one
//                                    clsUtilityOE with addresses of its own,
//                                    prints "ok" when every answer was right
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/settings.h"
#include "oe_engine/classes.h"

int main(int argc, char** argv) {
  using namespace ostrella;
  startUp("engine-test-client");
  oe::registerExpressUtilClasses();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 3) {
    auto object = automation::createObject(argv[2]);
    if (!object) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "calls" && argc == 3) {
    const int n = std::atoi(argv[2]);
    auto object = automation::createObject(oe::kUtilityOEProgId);
    if (!object) return 1;
    const std::string me = std::to_string(::getpid());
    for (int i = 0; i < n; ++i) {
      const std::string address = "user" + std::to_string(i) + "@p" + me + ".example";
      auto from = (*object)->call("GetFrom", {"From: Someone <" + address + ">\r\n\r\nbody\r\n"});
      std::string want;
      for (char c : address) want.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      if (!from || from->asString() != want) {
        std::printf("wrong answer at %d\n", i);
        return 1;
      }
    }
    std::printf("ok\n");
    return 0;
  }
  std::fprintf(stderr, "usage: engine-test-client hold PROGID | calls N\n");
  return 2;
}
