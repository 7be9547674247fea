// Fuzz target: reading a service description fetched from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/soap_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto service = ostrella::soap::parseDescription(xml);
  if (service.ok()) {
    // Whatever was read must also be usable to write a request.
    for (const auto& op : service->operations) {
      std::vector<std::string> args(op.parameters.size(), "x&<\r\n");
      (void)ostrella::soap::buildRequest(op, args);
    }
  }
  return 0;
}
