// Registry values: their Windows types and their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrella {

// Registry value types, numbered as Windows numbers them.
enum class ValueType : std::uint32_t {
  kSz = 1,        // REG_SZ
  kExpandSz = 2,  // REG_EXPAND_SZ
  kBinary = 3,    // REG_BINARY
  kDword = 4,     // REG_DWORD (4 bytes, little-endian)
};

// Returns "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY" or "REG_DWORD".
std::string_view valueTypeName(ValueType type);
// Parses one of the names above (case-insensitive).
std::optional<ValueType> parseValueTypeName(std::string_view name);

struct Value {
  ValueType type = ValueType::kSz;
  std::string data;  // the stored bytes, exactly as written

  static Value dword(std::uint32_t v);
  // Returns the DWORD, or nullopt unless this is a 4-byte REG_DWORD.
  std::optional<std::uint32_t> asDword() const;
  // Returns the text of a REG_SZ or REG_EXPAND_SZ value (unexpanded) cut at
  // its first zero byte; "" for the other types.
  std::string asText() const;
  bool operator==(const Value&) const = default;
};

struct NamedValue {
  std::string name;
  Value value;
};

}  // namespace ostrella
