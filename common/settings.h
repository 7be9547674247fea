// The settings store: the registry calls every program makes, on the
// process's store (chosen once at start-up). Failures are returned, never
// handled here: each component applies its own error trap at its boundary
// (the control panel logs with its tags, the engine ignores them; see
// control/registry_calls.h and oe_engine/registry_calls.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/registry_layout.h"
#include "platform/registry.h"
#include "platform/result.h"

namespace ostrella {

// Makes `store` the process's settings store and returns the one it
// replaces. Called at start-up (main, or a test's fixture).
std::shared_ptr<Registry> useSettingsStore(std::shared_ptr<Registry> store);
// Start-up: names the program (its log), opens the user's hive
// (Hive::defaultPath(): $OSTRELLA_HIVE, else the XDG config folder) as the
// process's settings store and fixes the shell configuration from the
// environment (shell::useShellConfig).
void startUp(std::string_view program);

// The process's settings store. Before useSettingsStore every call fails
// with kUnavailable.
Registry& settingsStore();

// The registry calls live in ostrella::settings beside the layout table, so
// a component's own copies (which take the same arguments) are never
// ambiguous with them.
namespace settings {

// Returns a REG_SZ (also REG_EXPAND_SZ, unexpanded) value cut at its first
// zero byte; a missing key or value or another type gives "".
Result<std::string> getString(RootKey root, std::string_view path, std::string_view name);
// Writes `text` as REG_SZ without a terminating zero, creating the key.
Status saveString(RootKey root, std::string_view path, std::string_view name, std::string_view text);
// Returns a REG_DWORD value; a missing value or another type gives 0.
Result<std::uint32_t> getDword(RootKey root, std::string_view path, std::string_view name);
// Writes a REG_DWORD, creating the key.
Status savedword(RootKey root, std::string_view path, std::string_view name, std::uint32_t value);
// Writes REG_BINARY bytes, creating the key.
Status saveBinary(RootKey root, std::string_view path, std::string_view name, std::string_view bytes);

// The same calls for a setting of the layout table.
Result<std::string> getString(const Setting& s);
Status saveString(const Setting& s, std::string_view text);
Result<std::uint32_t> getDword(const Setting& s);
Status savedword(const Setting& s, std::uint32_t value);

// Returns the setting's text, or the layout table's meaning of an absent
// value (`whenAbsent`) when it is missing or empty, so no caller spells a
// default again.
Result<std::string> getSettingOrDefault(const Setting& s);

// Returns the edition code ("", "BRWL", "TRN1").
Result<std::string> getCustomVersionName();

// Adds one to a counter in a single transaction, so concurrent programs lose
// no increment. Returns the new value.
Result<std::uint32_t> incrementCounter(const Setting& s);

}  // namespace settings
}  // namespace ostrella
