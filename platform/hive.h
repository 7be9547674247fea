// The per-user registry hive: HKEY_CURRENT_USER stood in for by one SQLite
// database file. Key and value names compare case-insensitively (ASCII) and
// keep the spelling they were created with; values keep their type and their
// bytes exactly as written. Every call is one transaction, so another program
// sees a change whole or not at all.
//
// Attention: the hive's files are opened and closed only by SQLite. Closing
// any other descriptor of the file would drop every POSIX lock this process
// holds on it, and another program would then remove the write-ahead log
// under this process's open transactions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_value.h"
#include "platform/result.h"

namespace ostrella {

struct HiveOptions {
  // How long a call waits for another program's write to finish.
  std::chrono::milliseconds busyTimeout{3000};
};

// A key path is a "\"-separated path below the root, as in
// "Software\Ostrella"; empty segments are ignored, the empty path is the root.
class Hive final : public Registry {
 public:
  // Opens (creating when missing) the hive file at `path`: the file 0600, its
  // folder 0700. Never fails: a file that cannot be opened makes every later
  // call fail with a description naming the file and the cause, and is never
  // truncated, replaced or rewritten. A file this process may read but not
  // write (a read-only file system, another user's file) is opened for
  // reading: reads work, every write fails.
  static std::shared_ptr<Hive> open(const std::filesystem::path& path, const HiveOptions& options = {});

  // $OSTRELLA_HIVE, else ${XDG_CONFIG_HOME:-~/.config}/ostrella/registry.db.
  static std::filesystem::path defaultPath();

  // Applies the changes kept by update(..., kKeep) that are still pending
  // (one attempt; they are lost when the hive is still locked).
  ~Hive() override;
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::filesystem::path& path() const;
  std::string describe() const override { return path().string(); }

  // Returns whether the key exists.
  Result<bool> keyExists(std::string_view key) override;
  // Creates the key and any missing parents (create-or-open).
  Status createKey(std::string_view key) override;
  // Deletes the key with its whole subtree; a missing key is kNotFound.
  Status deleteKey(std::string_view key) override;
  // Returns the name (first spelling) of the index-th subkey in
  // case-insensitive alphabetical order, or nullopt past the last one;
  // a missing key is kNotFound.
  Result<std::optional<std::string>> enumKey(std::string_view key, std::uint32_t index) override;
  // All subkey names of the key, in enumKey's order.
  Result<std::vector<std::string>> subKeys(std::string_view key) override;

  // Returns the value, or nullopt when the key or the value is missing.
  Result<std::optional<Value>> getValue(std::string_view key, std::string_view name) override;
  // Writes the value, creating the key when missing.
  Status setValue(std::string_view key, std::string_view name, const Value& value) override;
  // Deletes the value; a missing value or key is kNotFound.
  Status deleteValue(std::string_view key, std::string_view name) override;
  // All values of the key in the order they were first written; a missing key
  // is kNotFound.
  Result<std::vector<NamedValue>> values(std::string_view key) override;

  // Read-modify-write of one value as a single transaction: `change` gets the
  // current value (nullopt when missing) and returns the value to store, or
  // nullopt to leave it as it is. Returns what is stored afterwards.
  // Concurrent updates from any process are serialised; none is lost.
  //
  // With kKeep, a change that cannot get the hive within the busy time-out
  // is kept by this Hive object and applied, in order, at the start of its
  // next write transaction (or when it is destroyed); the call then fails
  // with kBusy saying so. Attention: a kept change runs after this call has
  // returned, so it must own what it uses.
  Result<std::optional<Value>> update(std::string_view key, std::string_view name, const Change& change,
                                      WhenBusy whenBusy = WhenBusy::kFail) override;


  // Runs `body` as one transaction, for tools that apply many changes
  // all-or-nothing (a .reg import). `body` uses this hive's calls; an error
  // from it rolls everything back.
  Status transaction(const std::function<Status()>& body) override;
  // Runs `body` as one read transaction: every read inside it sees the hive
  // as it was at one moment, and other programs' writes go on meanwhile
  // (an export). `body` must not write.
  Status snapshot(const std::function<Status()>& body) override;

 private:
  struct Impl;
  explicit Hive(std::unique_ptr<Impl> impl);
  Status runTransaction(bool write, const std::function<Status()>& body);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrella
