// A peer program for the hive sharing test: like a short-lived tool, it opens
// the hive, changes it and closes it again, over and over. Closing the last
// connection of a process lets SQLite checkpoint and remove the write-ahead
// log when it believes no other program has the hive open.
//
// Usage: hive_peer HIVE NAME ROUNDS
// Each round adds one to "PeerCount" and writes the value "NAME-<round>"
// under Software\Ostrella\Peers. Exits 0 when every call succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/hive.h"

int main(int argc, char** argv) {
  using namespace ostrella;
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
