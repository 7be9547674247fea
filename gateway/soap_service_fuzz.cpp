// Fuzz target: the service's reading of a request body, down to the store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/soap_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* store = [] {
    auto opened = ostrella::gateway::VoteStore::open(":memory:");
    if (!opened.ok()) std::abort();
    return opened->release();
  }();
  static ostrella::gateway::SoapService service(*store, {});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The pieces on their own (a list and a report text are outside input
  // too), then the whole request.
  (void)ostrella::gateway::parseSourceList(input);
  (void)ostrella::gateway::readReport(input);
  auto reply = service.handle(input);
  if (reply.status != 200 && reply.status != 500) std::abort();
  return 0;
}
