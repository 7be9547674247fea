// A stand-in for libOEBridge.so: appends the name of each export called to
// the file named by $OSTRELLA_STUB_BRIDGE_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void record(const char* line) {
  const char* file = std::getenv("OSTRELLA_STUB_BRIDGE_LOG");
  if (!file) return;
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line, std::strlen(line));
  ::close(fd);
}

}  // namespace

extern "C" int EnableAddin() {
  record("EnableAddin\n");
  return 0;
}

extern "C" int DisableAddin() {
  record("DisableAddin\n");
  return 0;
}
