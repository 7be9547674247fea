// The settings store on the process's hive.
#include "common/settings.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"

namespace ostrella {

namespace {

// Writes the one line per process that says the hive cannot be used.
void reportHiveTrouble(const Error& e) {
  if (e.code == Error::Code::kNotFound) return;
  static std::mutex mu;
  static std::string reportedFor;  // the hive file already reported
  const std::string path = Hive::user()->path().string();
  {
    std::lock_guard lock(mu);
    if (reportedFor == path) return;
    reportedFor = path;
  }
  writeLog(programName() + ".main.registry", e.message);
}

// Applies the program's failure policy to a failed call.
void fail(std::string_view function, const Error& e, bool logUnderPolicy) {
  reportHiveTrouble(e);
  switch (failurePolicy()) {
    case FailurePolicy::kLog:
      if (logUnderPolicy) writeLog(programName() + ".main." + std::string(function), e.message);
      return;
    case FailurePolicy::kIgnore: return;
    case FailurePolicy::kPropagate: throw SettingsError(e.message);
  }
}

Result<std::string> readString(std::string_view path, std::string_view name) {
  auto v = Hive::user()->getValue(path, name);
  if (!v) return v.error();
  if (!*v || ((*v)->type != ValueType::kSz && (*v)->type != ValueType::kExpandSz)) return std::string();
  std::string& data = (*v)->data;
  data.resize(std::min(data.size(), data.find('\0')));
  return std::move(data);
}

}  // namespace

std::string getString(RootKey, std::string_view path, std::string_view name) {
  auto v = readString(path, name);
  if (!v) {
    fail("getString", v.error(), false);
    return {};
  }
  return std::move(*v);
}

Result<std::string> tryGetString(const Setting& s) {
  auto v = readString(s.key, s.name);
  if (!v) reportHiveTrouble(v.error());
  return v;
}

Status trySaveString(const Setting& s, std::string_view text) {
  auto st = Hive::user()->setValue(s.key, s.name, Value{ValueType::kSz, std::string(text)});
  if (!st) reportHiveTrouble(st.error());
  return st;
}

void saveString(RootKey, std::string_view path, std::string_view name, std::string_view text) {
  if (auto st = Hive::user()->setValue(path, name, Value{ValueType::kSz, std::string(text)}); !st)
    fail("saveString", st.error(), true);
}

std::uint32_t getDword(RootKey, std::string_view path, std::string_view name) {
  auto v = Hive::user()->getValue(path, name);
  if (!v) {
    fail("getDword", v.error(), true);
    return 0;
  }
  return *v ? (*v)->asDword().value_or(0) : 0;
}

void savedword(RootKey, std::string_view path, std::string_view name, std::uint32_t value) {
  if (auto st = Hive::user()->setValue(path, name, Value::dword(value)); !st) fail("savedword", st.error(), true);
}

void saveBinary(RootKey, std::string_view path, std::string_view name, std::string_view bytes) {
  if (auto st = Hive::user()->setValue(path, name, Value{ValueType::kBinary, std::string(bytes)}); !st)
    fail("saveBinary", st.error(), true);
}

std::string getCustomVersionName() { return getString(settings::Custom); }

std::string getString(const Setting& s) { return getString(RootKey::kCurrentUser, s.key, s.name); }
void saveString(const Setting& s, std::string_view text) { saveString(RootKey::kCurrentUser, s.key, s.name, text); }
std::uint32_t getDword(const Setting& s) { return getDword(RootKey::kCurrentUser, s.key, s.name); }

std::uint32_t incrementCounter(const Setting& s) {
  auto r = Hive::user()->incrementDword(s.key, s.name);
  if (!r) {
    fail("savedword", r.error(), true);
    return 0;
  }
  return *r;
}

}  // namespace ostrella
