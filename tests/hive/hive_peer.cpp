// A peer program for the hive sharing test: like a short-lived tool, it opens
// the hive, changes it and closes it again, over and over. Closing the last
// connection of a process lets SQLite checkpoint and remove the write-ahead
// log when it believes no other program has the hive open.
//
// Usage: hive_peer HIVE NAME ROUNDS
// Each round adds one to "PeerCount" and writes the value "NAME-<round>"
// under Software\Ostrella\Peers. Exits 0 when every call succeeded.
//
// Usage: hive_peer --try HIVE KEY NAME
// Reads the string value, then tries to overwrite it and to add one to
// "Count" of the key, and prints one line for each: "read: TEXT",
// "write: ok" or "write failed: MESSAGE", "increment: ok" or
// "increment failed: MESSAGE". For a hive another user owns.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/hive.h"

namespace {

int tryEverything(const char* path, const std::string& key, const std::string& name) {
  using namespace ostrella;
  auto hive = Hive::open(path);
  auto v = hive->getValue(key, name);
  if (!v)
    std::printf("read failed: %s\n", v.error().message.c_str());
  else
    std::printf("read: %s\n", v->has_value() ? (*v)->data.c_str() : "(missing)");
  auto w = hive->setValue(key, name, Value{ValueType::kSz, "changed"});
  std::printf(w ? "write: ok\n" : "write failed: %s\n", w ? "" : w.error().message.c_str());
  auto i = hive->incrementDword(key, "Count");
  std::printf(i ? "increment: ok\n" : "increment failed: %s\n", i ? "" : i.error().message.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrella;
  if (argc == 5 && std::string(argv[1]) == "--try") return tryEverything(argv[2], argv[3], argv[4]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: hive_peer HIVE NAME ROUNDS\n");
    return 2;
  }
  const std::string name = argv[2];
  const int rounds = std::atoi(argv[3]);
  constexpr const char* kKey = "Software\\Ostrella\\Peers";
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto hive = Hive::open(argv[1]);
    if (auto r = hive->incrementDword(kKey, "PeerCount"); !r) {
      std::fprintf(stderr, "%s: increment: %s\n", name.c_str(), r.error().message.c_str());
      ++failures;
    }
    if (auto st = hive->setValue(kKey, name + "-" + std::to_string(i), Value::dword(static_cast<std::uint32_t>(i)));
        !st) {
      std::fprintf(stderr, "%s: write: %s\n", name.c_str(), st.error().message.c_str());
      ++failures;
    }
    if (auto v = hive->getValue("Software\\Ostrella", "MessagesProcessed"); !v) {
      std::fprintf(stderr, "%s: read: %s\n", name.c_str(), v.error().message.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
