// libFuzzer target: both parser operations on any bytes, with the promises
// callers rely on checked (trailing empty element, findings non-empty,
// each once, lower-case printable ASCII).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_parser.h"

namespace {

void check(const std::vector<std::string>& result) {
  if (result.empty() || !result.back().empty()) std::abort();
  const std::set<std::string> unique(result.begin(), result.end() - 1);
  if (unique.size() != result.size() - 1) std::abort();
  for (std::size_t i = 0; i + 1 < result.size(); ++i) {
    if (result[i].empty()) std::abort();
    for (char c : result[i]) {
      if (c <= ' ' || c > '~' || (c >= 'A' && c <= 'Z') || c == '"' || c == '\'') std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(ostrella::MessageParser::HeaderAddresses(text));
  check(ostrella::MessageParser::BodyDomains(text));
  return 0;
}
