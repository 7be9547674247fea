// The settings store on the process's registry.
#include "common/settings.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "platform/hive.h"
#include "platform/launcher.h"
#include "platform/memory_registry.h"

namespace ostrella {

namespace {

// gStoreMu guards gStore. Both store() and useSettingsStore take it, so a swap never races a
// reader that is copying the pointer.
std::mutex gStoreMu;
std::shared_ptr<Registry> gStore;  // guarded by gStoreMu

// Hands out a shared copy taken under the lock. A call keeps working on the store it got, even if
// useSettingsStore replaces gStore in the middle of that call.
std::shared_ptr<Registry> store() {
  std::lock_guard lock(gStoreMu);
  // With no store chosen, this returns one in-memory registry, built once on first use, whose
  // every call fails with kUnavailable. The failure still goes through reported(), so it gets the
  // same one-line report as any other store trouble.
  if (!gStore) {
    // No store chosen: every call fails rather than touching a file nobody
    // named.
    static const auto none = [] {
      auto r = std::make_shared<MemoryRegistry>();
      r->failEveryCall(makeError(Error::Code::kUnavailable, "no settings store was opened"));
      return r;
    }();
    return none;
  }
  return gStore;
}

// Writes the one line per process and store that says the store cannot be
// used; the component's own trap writes its line besides.
void reportTrouble(const Error& e, const Registry& where) {
  // kNotFound is not trouble: a missing key or value is an ordinary read result and never writes a
  // line.
  if (e.code == Error::Code::kNotFound) return;
  static std::mutex mu;
  static std::string reportedFor;  // the store already reported
  const std::string name = where.describe();
  {
    std::lock_guard lock(mu);
    // Only the last reported store's describe() text is kept. Repeated failures from one store
    // write nothing more. For example, the six failing calls on a broken hive give one line, but a
    // switch to another store and back would report the first store again.
    if (reportedFor == name) return;
    reportedFor = name;
  }
  // The tag is the program name plus ".main.registry", for example
  // "OstrellaControl.main.registry", followed by the store's own error message.
  writeLog(programName() + ".main.registry", e.message);
}

// Passes any Result or Status through unchanged, after handing its error to reportTrouble.
template <class T>
T reported(T result, const Registry& where) {
  if (!result.ok()) reportTrouble(result.error(), where);
  return result;
}

Result<std::string> readString(std::string_view path, std::string_view name) {
  const auto s = store();
  auto v = reported(s->getValue(path, name), *s);
  // An error is returned as it is; a successful read that found no value gives "".
  if (!v) return v.error();
  return *v ? (*v)->asText() : std::string();
}

Status write(std::string_view path, std::string_view name, const Value& value) {
  const auto s = store();
  return reported(s->setValue(path, name, value), *s);
}

}  // namespace

std::shared_ptr<Registry> useSettingsStore(std::shared_ptr<Registry> next) {
  std::lock_guard lock(gStoreMu);
  // The swap hands back the store being replaced, so a caller can put it back later. Passing
  // nullptr brings back the always-failing store.
  std::swap(gStore, next);
  return next;
}

Registry& settingsStore() { return *store(); }

// setProgram runs before the hive is opened, so any line reportTrouble writes already starts with
// this program's name.
void startUp(std::string_view program) {
  setProgram(program);
  useSettingsStore(Hive::open(Hive::defaultPath()));
  // The shell settings are read here once, like the hive's path.
  shell::useShellConfig(shell::ShellConfig::fromEnvironment());
}

namespace settings {

// The RootKey argument is not used; every path is looked up in the one process store.
Result<std::string> getString(RootKey, std::string_view path, std::string_view name) {
  return readString(path, name);
}

Status saveString(RootKey, std::string_view path, std::string_view name, std::string_view text) {
  return write(path, name, Value{ValueType::kSz, std::string(text)});
}

Result<std::uint32_t> getDword(RootKey, std::string_view path, std::string_view name) {
  const auto s = store();
  auto v = reported(s->getValue(path, name), *s);
  if (!v) return v.error();
  // A missing value gives 0, and so does a value that asDword cannot read. For example, REG_SZ
  // "12" reads as 0.
  return *v ? (*v)->asDword().value_or(0) : 0;
}

Status savedword(RootKey, std::string_view path, std::string_view name, std::uint32_t value) {
  return write(path, name, Value::dword(value));
}

Status saveBinary(RootKey, std::string_view path, std::string_view name, std::string_view bytes) {
  return write(path, name, Value{ValueType::kBinary, std::string(bytes)});
}

Result<std::string> getString(const Setting& s) { return readString(s.key, s.name); }
Status saveString(const Setting& s, std::string_view text) {
  return saveString(RootKey::kCurrentUser, s.key, s.name, text);
}
Result<std::uint32_t> getDword(const Setting& s) { return getDword(RootKey::kCurrentUser, s.key, s.name); }
Status savedword(const Setting& s, std::uint32_t value) {
  return savedword(RootKey::kCurrentUser, s.key, s.name, value);
}

Result<std::string> getSettingOrDefault(const Setting& s) {
  auto v = getString(s);
  // Only a successful but empty read takes whenAbsent; an error passes through, so a broken store
  // is not hidden behind the default.
  if (v && v->empty()) return std::string(s.whenAbsent);
  return v;
}

Result<std::string> getCustomVersionName() { return getString(settings::Custom); }

// The store's incrementDword does the read, add and write as one operation. A getDword followed by
// savedword could lose increments when several processes update the counter at once.
Result<std::uint32_t> incrementCounter(const Setting& s) {
  const auto st = store();
  return reported(st->incrementDword(s.key, s.name), *st);
}

}  // namespace settings
}  // namespace ostrella
