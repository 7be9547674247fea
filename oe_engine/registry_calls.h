// The engine's own copies of the registry calls: failures are ignored
// statement by statement, so a read gives the neutral value ("" or 0) and
// a failed write or increment leaves the old value. Code in ostrella::oe
// reaches these rather than common/settings.h's.
#pragma once

#include <cstdint>
#include <string>

#include "common/settings.h"

namespace ostrella::oe {

inline std::string getString(const Setting& s) { return settings::getString(s).valueOr(""); }
inline std::uint32_t getDword(const Setting& s) { return settings::getDword(s).valueOr(0); }
inline void saveString(const Setting& s, std::string_view text) { (void)settings::saveString(s, text); }
inline void incrementCounter(const Setting& s) { (void)settings::incrementCounter(s); }
// The table's default when the value is absent or empty, and also when it
// cannot be read (a failed read gives "", which means absent).
inline std::string getSettingOrDefault(const Setting& s) {
  return settings::getSettingOrDefault(s).valueOr(std::string(s.whenAbsent));
}
inline std::string getCustomVersionName() { return settings::getCustomVersionName().valueOr(""); }

}  // namespace ostrella::oe
