// What every registry backend shares.
#include "platform/registry.h"

namespace ostrella {

Result<std::uint32_t> Registry::incrementDword(std::string_view key, std::string_view name) {
  // An increment does not depend on when it runs: a busy store may keep it.
  auto r = update(
      key, name,
      [](const std::optional<Value>& old) -> std::optional<Value> {
        const std::uint32_t v = old ? old->asDword().value_or(0) : 0;
        return Value::dword(v + 1);
      },
      WhenBusy::kKeep);
  if (!r) return r.error();
  return r->value().asDword().value_or(0);
}

}  // namespace ostrella
