// A data section shared by every process of the user's session that maps it:
// the stand-in for a library's shared data segment. It is a file in the
// runtime folder, mapped read-write; it starts zeroed and lives as long as
// the runtime folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace ostrella {

// Maps the section `name` of `size` bytes (created zeroed when new) and
// returns its address, valid until the process ends; the same name gives
// the same address again. Names are fixed words of a library, never outside
// input; one with a "/" or ".." is refused.
Result<void*> mapSharedSection(std::string_view name, std::size_t size);

// A section holding one 64-bit value, read and written atomically.
inline Result<std::atomic<std::uint64_t>*> sharedValue(std::string_view name) {
  auto p = mapSharedSection(name, sizeof(std::atomic<std::uint64_t>));
  if (!p) return p.error();
  return static_cast<std::atomic<std::uint64_t>*>(*p);
}

}  // namespace ostrella
