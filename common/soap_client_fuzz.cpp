// Fuzz target: reading a SOAP answer (or fault) from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/soap_client.h"

// Each input is read as an answer to one fixed operation, built once by the static lambda; the
// result is dropped, so only crashes and sanitizer findings count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ostrella::soap::Operation op = [] {
    ostrella::soap::Operation o;
    o.name = o.requestElement = "isItemSpam";
    o.responseElement = "isItemSpamResponse";
    o.elementNamespace = "urn:ostrella:gateway";
    o.parameters = {"queryList"};
    return o;
  }();
  (void)ostrella::soap::parseResponse(std::string_view(reinterpret_cast<const char*>(data), size), op);
  return 0;
}
