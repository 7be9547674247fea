// The registry (HKEY_CURRENT_USER) as one narrow interface with two
// backends: the SQLite hive that programs share (platform/hive.h) and an
// in-memory registry for tests (platform/memory_registry.h). One typed test
// suite holds both to the same behaviour (registry_test.cpp).
//
// Key paths are "\"-separated below the root ("Software\Ostrella"); empty
// segments are ignored and the empty path is the root. Key and value names
// compare case-insensitively (ASCII) and keep their first spelling; values
// keep their type and bytes exactly as written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_value.h"
#include "platform/result.h"

namespace ostrella {

class Registry {
 public:
  virtual ~Registry() = default;

  // Names the store in messages (a file path, or "memory").
  virtual std::string describe() const = 0;

  // Returns whether the key exists.
  virtual Result<bool> keyExists(std::string_view key) = 0;
  // Creates the key and any missing parents (create-or-open).
  virtual Status createKey(std::string_view key) = 0;
  // Deletes the key with its whole subtree; a missing key is kNotFound.
  virtual Status deleteKey(std::string_view key) = 0;
  // Returns the name (first spelling) of the index-th subkey in Windows'
  // order (upper-cased byte comparison), or nullopt past the last one; a
  // missing key is kNotFound.
  virtual Result<std::optional<std::string>> enumKey(std::string_view key, std::uint32_t index) = 0;
  // All subkey names of the key, in enumKey's order.
  virtual Result<std::vector<std::string>> subKeys(std::string_view key) = 0;

  // Returns the value, or nullopt when the key or the value is missing.
  virtual Result<std::optional<Value>> getValue(std::string_view key, std::string_view name) = 0;
  // Writes the value, creating the key when missing.
  virtual Status setValue(std::string_view key, std::string_view name, const Value& value) = 0;
  // Deletes the value; a missing value or key is kNotFound.
  virtual Status deleteValue(std::string_view key, std::string_view name) = 0;
  // All values of the key in the order they were first written; a missing
  // key is kNotFound.
  virtual Result<std::vector<NamedValue>> values(std::string_view key) = 0;

  // Read-modify-write of one value as a single transaction: `change` gets
  // the current value (nullopt when missing) and returns the value to store,
  // or nullopt to leave it as it is. Returns what is stored afterwards.
  // Concurrent updates are serialised; none is lost.
  //
  // kKeep is for changes whose result does not depend on when they run (an
  // increment, adding a list entry): a backend that finds the store locked
  // past its busy time-out may keep the change and apply it with its next
  // write, failing this call with kBusy that says so. kFail never keeps.
  using Change = std::function<std::optional<Value>(const std::optional<Value>&)>;
  enum class WhenBusy { kFail, kKeep };
  virtual Result<std::optional<Value>> update(std::string_view key, std::string_view name, const Change& change,
                                              WhenBusy whenBusy = WhenBusy::kFail) = 0;

  // Adds one to a REG_DWORD (a missing value or another type counts as 0) in
  // one transaction, wrapping at 2^32; returns the new value. An update with
  // kKeep: a busy hive keeps it for its next write.
  Result<std::uint32_t> incrementDword(std::string_view key, std::string_view name);

  // Runs `body` as one transaction: all its changes or none. `body` uses
  // this store's calls; an error from it rolls everything back.
  virtual Status transaction(const std::function<Status()>& body) = 0;
  // Runs `body` as one read transaction: every read inside it sees the
  // store as it was at one moment. `body` must not write.
  virtual Status snapshot(const std::function<Status()>& body) = 0;
};

}  // namespace ostrella
