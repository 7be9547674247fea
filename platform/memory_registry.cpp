// The in-memory registry: a tree of keys under one lock; a transaction
// works on the tree and puts the old one back when its body fails.
#include "platform/memory_registry.h"

#include <algorithm>

#include "platform/ascii.h"

namespace ostrella {

namespace {

// Splits on backslashes and drops empty parts, so "A\\\\B\\" gives {A, B}, and an empty key or a
// lone backslash gives none, which find and ensure take as the root.
std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  for (auto part : ascii::split(key, '\\'))
    if (!part.empty()) out.push_back(part);
  return out;
}

Error keyNotFound() { return makeError(Error::Code::kNotFound, "key not found"); }

}  // namespace

MemoryRegistry::MemoryRegistry() = default;
MemoryRegistry::~MemoryRegistry() = default;

void MemoryRegistry::failEveryCall(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

// Takes no lock of its own; every caller already holds mu_.
std::optional<Error> MemoryRegistry::failure() const { return failure_; }

// Matches each segment by its upper-cased form, so lookups ignore ASCII case; nullptr as soon as
// one segment is missing.
MemoryRegistry::Key* MemoryRegistry::find(std::string_view key) {
  Key* k = &root_;
  for (auto seg : segments(key)) {
    auto it = k->subkeys.find(ascii::upper(seg));
    if (it == k->subkeys.end()) return nullptr;
    k = &it->second;
  }
  return k;
}

// Creates every missing key along the path. A key keeps the spelling it was first created with:
// ensure("Soft\\X") then ensure("SOFT\\x") reuses the same node and leaves its name "X".
MemoryRegistry::Key& MemoryRegistry::ensure(std::string_view key) {
  Key* k = &root_;
  for (auto seg : segments(key)) {
    auto [it, added] = k->subkeys.try_emplace(ascii::upper(seg));
    if (added) it->second.name = std::string(seg);
    k = &it->second;
  }
  return *k;
}

Result<bool> MemoryRegistry::keyExists(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  return find(key) != nullptr;
}

Status MemoryRegistry::createKey(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  ensure(key);
  return {};
}

// Rebuilds the parent path from all but the last segment ("A\\B\\C" gives parent "A\\B\\" and
// erases "C"); erasing the map entry removes the whole subtree beneath it.
Status MemoryRegistry::deleteKey(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  const auto segs = segments(key);
  if (segs.empty()) return makeError(Error::Code::kInvalidArgument, "the root key cannot be deleted");
  std::string parent;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) parent.append(segs[i]).append("\\");
  Key* p = find(parent);
  if (!p || p->subkeys.erase(ascii::upper(segs.back())) == 0) return keyNotFound();
  return {};
}

// The index counts in the map's upper-cased order; an index past the end is not an error but an
// empty optional.
Result<std::optional<std::string>> MemoryRegistry::enumKey(std::string_view key, std::uint32_t index) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  Key* k = find(key);
  if (!k) return keyNotFound();
  if (index >= k->subkeys.size()) return std::optional<std::string>();
  return std::optional<std::string>(std::next(k->subkeys.begin(), index)->second.name);
}

Result<std::vector<std::string>> MemoryRegistry::subKeys(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  Key* k = find(key);
  if (!k) return keyNotFound();
  std::vector<std::string> names;
  for (const auto& [fold, sub] : k->subkeys) names.push_back(sub.name);
  return names;
}

// A missing key reads as an absent value, not kNotFound, unlike values and deleteValue.
Result<std::optional<Value>> MemoryRegistry::getValue(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  Key* k = find(key);
  if (!k) return std::optional<Value>();
  for (const auto& v : k->values)
    if (ascii::equalsIgnoreCase(v.name, name)) return std::optional<Value>(v.value);
  return std::optional<Value>();
}

// Creates the key path if needed; replacing a value keeps its first-written name and its position.
Status MemoryRegistry::setValue(std::string_view key, std::string_view name, const Value& value) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  Key& k = ensure(key);
  for (auto& v : k.values) {
    if (ascii::equalsIgnoreCase(v.name, name)) {
      v.value = value;
      return {};
    }
  }
  k.values.push_back({std::string(name), value});
  return {};
}

Status MemoryRegistry::deleteValue(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  Key* k = find(key);
  if (!k) return keyNotFound();
  // Removes every value whose name matches without regard to case.
  const auto removed =
      std::erase_if(k->values, [&](const NamedValue& v) { return ascii::equalsIgnoreCase(v.name, name); });
  if (removed == 0) return makeError(Error::Code::kNotFound, "value not found");
  return {};
}

Result<std::vector<NamedValue>> MemoryRegistry::values(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  Key* k = find(key);
  if (!k) return keyNotFound();
  return k->values;
}

// Holds the lock across the read and the write, so no other thread's call lands between them; the
// recursive mutex lets getValue and setValue lock again. A change that yields nothing writes
// nothing and returns the old value.
Result<std::optional<Value>> MemoryRegistry::update(std::string_view key, std::string_view name,
                                                    const Change& change, WhenBusy) {
  std::lock_guard lock(mu_);
  auto old = getValue(key, name);
  if (!old) return old.error();
  auto next = change(*old);
  if (!next) return *old;
  if (auto st = setValue(key, name, *next); !st) return st.error();
  return next;
}

// Copies the whole tree before running the body and restores that copy when the body fails. The
// body's own calls relock the recursive mutex, while other threads wait until it returns.
Status MemoryRegistry::transaction(const std::function<Status()>& body) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  Key saved = root_;
  Status st = body();
  if (!st) root_ = std::move(saved);
  return st;
}

// The body runs under the lock, so other threads' writes cannot interleave with its reads.
Status MemoryRegistry::snapshot(const std::function<Status()>& body) {
  std::lock_guard lock(mu_);
  if (auto e = failure()) return *e;
  return body();
}

}  // namespace ostrella
