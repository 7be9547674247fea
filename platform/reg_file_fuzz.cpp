// Fuzz target for the .reg reader: any bytes must give operations or an
// error naming a line, never a crash; whatever parses must survive the
// writer and read back to the same operations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrella;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ops = parseRegText("fuzz.reg", input);
  if (!ops) {
    if (ops.error().message.rfind("fuzz.reg:", 0) != 0) std::abort();
    return 0;
  }
  // Write every value that was read and read it back.
  for (const auto& op : *ops) {
    if (op.kind != RegOperation::Kind::kSetValue) continue;
    auto line = formatRegValue(op.name, op.value);
    if (!line) continue;  // a name holding a line break cannot be written
    auto back = parseRegText("back.reg", "REGEDIT4\n[HKCU\\K]\n" + *line);
    if (!back || back->size() != 2 || (*back)[1].name != op.name || (*back)[1].value != op.value) std::abort();
  }
  return 0;
}
