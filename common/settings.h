// The settings store: the registry calls every program uses, with the
// failure policy of the running program (see setProgram in log.h).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/registry_layout.h"
#include "platform/result.h"

namespace ostrella {

// Thrown only under FailurePolicy::kPropagate.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns a REG_SZ (also REG_EXPAND_SZ, unexpanded) value cut at its first
// zero byte; a missing key or value, another type or a failed read gives "".
std::string getString(RootKey root, std::string_view path, std::string_view name);
// Writes `text` as REG_SZ without a terminating zero, creating the key.
void saveString(RootKey root, std::string_view path, std::string_view name, std::string_view text);
// Returns a REG_DWORD value; anything else gives 0.
std::uint32_t getDword(RootKey root, std::string_view path, std::string_view name);
// Writes a REG_DWORD, creating the key.
void savedword(RootKey root, std::string_view path, std::string_view name, std::uint32_t value);
// Writes REG_BINARY bytes, creating the key.
void saveBinary(RootKey root, std::string_view path, std::string_view name, std::string_view bytes);
// Returns the edition code ("", "BRWL", "TRN1").
std::string getCustomVersionName();

// The same calls for a setting of the layout table.
std::string getString(const Setting& s);
void saveString(const Setting& s, std::string_view text);
std::uint32_t getDword(const Setting& s);

// For procedures with an error handler of their own: the same reads and
// writes, failures returned rather than handled by the program's policy.
Result<std::string> tryGetString(const Setting& s);
Status trySaveString(const Setting& s, std::string_view text);

// Adds one to a counter in a single transaction, so concurrent programs lose
// no increment. Returns the new value (0 on failure).
std::uint32_t incrementCounter(const Setting& s);

}  // namespace ostrella
