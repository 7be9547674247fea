// The control panel's registry calls and their error lines.
#include "control/registry_calls.h"

#include "common/log.h"

namespace ostrella::control {

namespace {

// Logs only failed statuses, tagged with the "OstrellaControl.main." prefix, so trap("savedword",
// st) writes under "OstrellaControl.main.savedword".
void trap(std::string_view procedure, const Status& st) {
  if (!st) writeLog("OstrellaControl.main." + std::string(procedure), st.error().message);
}

}  // namespace

std::string getString(RootKey root, std::string_view path, std::string_view name) {
  // Every read failure, an absent value included, becomes "" with no log line, unlike getDword
  // below.
  return settings::getString(root, path, name).valueOr("");
}

void saveString(RootKey root, std::string_view path, std::string_view name, std::string_view text) {
  trap("saveString", settings::saveString(root, path, name, text));
}

// A failed read is logged and gives 0, so callers cannot tell it from a stored zero.
std::uint32_t getDword(RootKey root, std::string_view path, std::string_view name) {
  auto v = settings::getDword(root, path, name);
  if (!v) {
    trap("getDword", v.error());
    return 0;
  }
  return *v;
}

void savedword(RootKey root, std::string_view path, std::string_view name, std::uint32_t value) {
  trap("savedword", settings::savedword(root, path, name, value));
}

void saveBinary(RootKey root, std::string_view path, std::string_view name, std::string_view bytes) {
  trap("saveBinary", settings::saveBinary(root, path, name, bytes));
}

// The Setting overloads always use the current user's root with the setting's own key and name.
std::string getString(const Setting& s) { return getString(RootKey::kCurrentUser, s.key, s.name); }
void saveString(const Setting& s, std::string_view text) { saveString(RootKey::kCurrentUser, s.key, s.name, text); }
std::uint32_t getDword(const Setting& s) { return getDword(RootKey::kCurrentUser, s.key, s.name); }
// When the settings call reports an error, the setting's whenAbsent text is returned instead, with
// no log line.
std::string getSettingOrDefault(const Setting& s) {
  return settings::getSettingOrDefault(s).valueOr(std::string(s.whenAbsent));
}
std::string getCustomVersionName() { return getString(settings::Custom); }

}  // namespace ostrella::control
