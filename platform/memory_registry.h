// The registry in memory: the backend tests use where the hive's file is
// beside the point, with a test control that makes calls fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace ostrella {

class MemoryRegistry final : public Registry {
 public:
  MemoryRegistry();
  ~MemoryRegistry() override;

  std::string describe() const override { return "memory"; }

  Result<bool> keyExists(std::string_view key) override;
  Status createKey(std::string_view key) override;
  Status deleteKey(std::string_view key) override;
  Result<std::optional<std::string>> enumKey(std::string_view key, std::uint32_t index) override;
  Result<std::vector<std::string>> subKeys(std::string_view key) override;
  Result<std::optional<Value>> getValue(std::string_view key, std::string_view name) override;
  Status setValue(std::string_view key, std::string_view name, const Value& value) override;
  Status deleteValue(std::string_view key, std::string_view name) override;
  Result<std::vector<NamedValue>> values(std::string_view key) override;
  Result<std::optional<Value>> update(std::string_view key, std::string_view name, const Change& change,
                                      WhenBusy whenBusy = WhenBusy::kFail) override;
  Status transaction(const std::function<Status()>& body) override;
  Status snapshot(const std::function<Status()>& body) override;

  // Test control: while set, every call fails with `error` (a locked or
  // unreadable hive, say); nullopt makes calls work again.
  void failEveryCall(std::optional<Error> error);

 private:
  struct Key {
    std::string name;                 // first spelling
    std::map<std::string, Key> subkeys;  // by upper-cased name: Windows' order
    std::vector<NamedValue> values;   // in order of first writing
  };
  Key* find(std::string_view key);
  Key& ensure(std::string_view key);
  std::optional<Error> failure() const;

  mutable std::recursive_mutex mu_;  // a transaction's body calls back in
  Key root_;
  std::optional<Error> failure_;
};

}  // namespace ostrella
