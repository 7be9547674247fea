// A stand-in for libOEBridge.so: appends the name of EnableAddin and
// DisableAddin to the file named by $OSTRELLA_STUB_BRIDGE_LOG at each call;
// ProxyListenAddress answers what $OSTRELLA_STUB_BRIDGE_LISTEN says
// ("host:port"; set but empty: the proxy does not listen; unset:
// 127.0.0.1:3110).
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

extern "C" int ProxyListenAddress(char* text, int size) {
  const char* listen = std::getenv("OSTRELLA_STUB_BRIDGE_LISTEN");
  if (!listen) listen = "127.0.0.1:3110";
  const char* colon = std::strrchr(listen, ':');
  const char* out = colon ? listen : "cannot listen on 127.0.0.1:3110: Address already in use";
  const std::size_t length = colon ? static_cast<std::size_t>(colon - listen) : std::strlen(out);
  if (size <= 0 || length >= static_cast<std::size_t>(size)) return 0;
  std::memcpy(text, out, length);
  text[length] = '\0';
  return colon ? std::atoi(colon + 1) : 0;
}
