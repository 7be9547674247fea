// Fuzz target: the HTTP request reader on a byte stream cut into pieces
// where the first byte says, with small limits so they are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrella::gateway::http::RequestReader;
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const ostrella::gateway::http::Limits limits{512, 256};
  RequestReader reader(limits);
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t piece = std::min(step, input.size() - at);
    std::size_t used = reader.feed(input.substr(at, piece));
    if (used > piece) std::abort();
    at += used;
    if (reader.current().body.size() > limits.maxBodyBytes) std::abort();
    if (reader.state() == RequestReader::State::kComplete) {
      auto request = reader.take();
      (void)request.keepAlive();
      (void)request.param("WSDL");
      if (request.method.empty()) std::abort();
    } else if (reader.state() == RequestReader::State::kFailed) {
      int status = reader.errorStatus();
      if (status != 400 && status != 413 && status != 414 && status != 431 && status != 501 && status != 505) {
        std::abort();
      }
      break;
    } else if (used < piece) {
      std::abort();  // a reader that is not done takes every byte it is given
    }
  }
  return 0;
}
