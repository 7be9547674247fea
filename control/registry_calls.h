// The control panel's own copies of the registry calls, with its error
// trap: saveString, getDword, savedword and saveBinary write one line with
// their tag ("OstrellaControl.main.saveString") and go on with the neutral
// value; getString has no handler of its own and gives "" silently.
// Code in ostrella::control reaches these rather than common/settings.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/settings.h"

namespace ostrella::control {

std::string getString(RootKey root, std::string_view path, std::string_view name);
void saveString(RootKey root, std::string_view path, std::string_view name, std::string_view text);
std::uint32_t getDword(RootKey root, std::string_view path, std::string_view name);
void savedword(RootKey root, std::string_view path, std::string_view name, std::uint32_t value);
void saveBinary(RootKey root, std::string_view path, std::string_view name, std::string_view bytes);

std::string getString(const Setting& s);
void saveString(const Setting& s, std::string_view text);
std::uint32_t getDword(const Setting& s);
// The layout table's default when the value is absent or empty, and also
// when it cannot be read (getString's "" means absent).
std::string getSettingOrDefault(const Setting& s);
std::string getCustomVersionName();

}  // namespace ostrella::control
