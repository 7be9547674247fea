// One contract for every registry backend: names, types, bytes,
// enumeration, deletion, read-modify-write and transactions. Each backend
// is instantiated below; a backend that drifts from another fails here.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/hive.h"
#include "platform/memory_registry.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

// Each backend supplies a specialisation that builds one store for a test; the primary template is
// left undefined, so a backend without one fails to compile instead of running.
template <class Backend>
struct Make;

template <>
struct Make<MemoryRegistry> {
  // The in-memory registry needs no files, so the directory goes unused.
  std::shared_ptr<Registry> operator()(const testing::TempDir&) { return std::make_shared<MemoryRegistry>(); }
};

template <>
struct Make<Hive> {
  // The hive is a database file inside this test's own temporary directory, so tests do not share
  // a store.
  std::shared_ptr<Registry> operator()(const testing::TempDir& dir) { return Hive::open(dir / "registry.db"); }
};

template <class Backend>
class RegistryTest : public ::testing::Test {
 protected:
  // Declared before reg_ because members initialise in declaration order and reg_ is built from
  // dir_.
  testing::TempDir dir_;
  std::shared_ptr<Registry> reg_ = Make<Backend>()(dir_);
  Registry& r() { return *reg_; }
};

TYPED_TEST_SUITE_P(RegistryTest);

TYPED_TEST_P(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  auto& r = this->r();
  // The value is written under one spelling of key and name and then overwritten under another, so
  // the read expects the second data under a third spelling.
  ASSERT_TRUE(r.setValue("Software\\Ostrella", "WhiteList", Value{ValueType::kSz, "a^b"}));
  ASSERT_TRUE(r.setValue("SOFTWARE\\ostrella", "WHITELIST", Value{ValueType::kSz, "c"}));
  auto v = r.getValue("software\\OSTRELLA", "whitelist");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->data, "c");
  // The doubled and trailing separators reach the same key as "Software\Ostrella".
  auto all = r.values("Software\\\\Ostrella\\");  // empty segments are ignored
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  // Names keep their first spelling even after a write under "WHITELIST".
  EXPECT_EQ((*all)[0].name, "WhiteList");
  EXPECT_EQ(*r.subKeys("software"), std::vector<std::string>{"Ostrella"});
  // The empty path is the root, whose only subkey is "Software".
  EXPECT_EQ(*r.subKeys(""), std::vector<std::string>{"Software"});
}

TYPED_TEST_P(RegistryTest, ValuesRoundTripByteForByteInTheOrderFirstWritten) {
  auto& r = this->r();
  // The length 9 is passed explicitly so the string keeps its embedded zero bytes; value names may
  // hold any bytes.
  const std::string anyBytes("\x00\xff\x01name\x80\\^", 9);
  // Embedded and trailing zeros, an empty binary and a 1 MiB (1 << 20 bytes) string must all come
  // back unchanged.
  const Value cases[] = {
      {ValueType::kSz, std::string("with zero\0", 10)},
      {ValueType::kSz, std::string("mid\0dle", 7)},
      {ValueType::kExpandSz, "%HOME%\\x"},
      {ValueType::kBinary, std::string("\x00\x01\xfe", 3)},
      {ValueType::kBinary, ""},
      Value::dword(0xdeadbeef),
      {ValueType::kSz, std::string(1 << 20, 'x')},
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(std::string(valueTypeName(value.type)) + " of " + std::to_string(value.data.size()) + " bytes");
    // Every case overwrites the same value and reads it back through the lower-cased key "k".
    ASSERT_TRUE(r.setValue("K", anyBytes, value));
    auto back = r.getValue("k", anyBytes);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, value);
  }
  EXPECT_EQ(Value::dword(0xdeadbeef).asDword(), 0xdeadbeefu);
  // asDword does not parse text: a REG_SZ holding "1234" gives nullopt.
  EXPECT_EQ((Value{ValueType::kSz, "1234"}).asDword(), std::nullopt);
  ASSERT_TRUE(r.setValue("K", "second", Value::dword(2)));
  ASSERT_TRUE(r.setValue("K", "third", Value::dword(3)));
  // Rewriting under another case changes the data but keeps the position and the first spelling
  // "second".
  ASSERT_TRUE(r.setValue("K", "SECOND", Value::dword(4)));  // keeps its place
  auto all = r.values("K");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // The first value written stays first though all seven cases rewrote it.
  EXPECT_EQ((*all)[0].name, anyBytes);
  EXPECT_EQ((*all)[1].name, "second");
  EXPECT_EQ((*all)[1].value, Value::dword(4));
  EXPECT_EQ((*all)[2].name, "third");
}

TYPED_TEST_P(RegistryTest, SubkeysEnumerateInWindowsOrder) {
  auto& r = this->r();
  // Windows compares upper-cased names, so "_" (0x5F) sorts after letters.
  for (const char* name : {"b", "_x", "A", "c", "Ab"}) ASSERT_TRUE(r.createKey(std::string("Accounts\\") + name));
  // Upper-cased, the names are "A", "AB", "B", "C" and "_X"; "AB" follows "A" because a prefix
  // sorts first.
  const std::vector<std::string> want = {"A", "Ab", "b", "c", "_x"};
  EXPECT_EQ(*r.subKeys("Accounts"), want);
  for (std::uint32_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.enumKey("accounts", i)->value(), want[i]);
  // Index 5 equals the number of subkeys, so it is past the last one: nullopt, not an error.
  EXPECT_FALSE(r.enumKey("Accounts", 5)->has_value());
  EXPECT_EQ(r.enumKey("Missing", 0).error().code, Error::Code::kNotFound);
  EXPECT_EQ(r.subKeys("Missing").error().code, Error::Code::kNotFound);
}

TYPED_TEST_P(RegistryTest, MissingKeysAndValues) {
  auto& r = this->r();
  EXPECT_FALSE(*r.keyExists("Nowhere"));
  EXPECT_FALSE(r.getValue("Nowhere", "v")->has_value());
  EXPECT_EQ(r.values("Nowhere").error().code, Error::Code::kNotFound);
  EXPECT_EQ(r.deleteValue("Nowhere", "v").error().code, Error::Code::kNotFound);
  EXPECT_EQ(r.deleteKey("Nowhere").error().code, Error::Code::kNotFound);
  // The root cannot be deleted: kInvalidArgument, not kNotFound.
  EXPECT_EQ(r.deleteKey("").error().code, Error::Code::kInvalidArgument);
  ASSERT_TRUE(r.createKey("A\\B"));
  // createKey also created the missing parent "A".
  EXPECT_TRUE(*r.keyExists("a"));
  // A key with no values lists as empty, not kNotFound.
  EXPECT_TRUE(r.values("A\\B")->empty());
}

TYPED_TEST_P(RegistryTest, DeleteKeyRemovesItsSubtreeOnly) {
  auto& r = this->r();
  ASSERT_TRUE(r.setValue("A\\B\\C", "v", Value::dword(1)));
  ASSERT_TRUE(r.setValue("A\\B", "v", Value::dword(2)));
  // "A\BB" shares the text prefix "A\B", so it must survive the delete: subtrees follow path
  // segments, not string prefixes.
  ASSERT_TRUE(r.setValue("A\\BB", "v", Value::dword(3)));
  ASSERT_TRUE(r.deleteKey("a\\b"));
  EXPECT_FALSE(*r.keyExists("A\\B"));
  EXPECT_FALSE(*r.keyExists("A\\B\\C"));
  EXPECT_TRUE(r.getValue("A\\BB", "v")->has_value());
  EXPECT_EQ(r.deleteKey("A\\B").error().code, Error::Code::kNotFound);
  // Value names compare without case on deletion too.
  ASSERT_TRUE(r.deleteValue("A\\BB", "V"));
  EXPECT_EQ(r.deleteValue("A\\BB", "v").error().code, Error::Code::kNotFound);
}

TYPED_TEST_P(RegistryTest, IncrementWrapsAndTreatsOtherTypesAsZero) {
  auto& r = this->r();
  EXPECT_EQ(*r.incrementDword("K", "n"), 1u);
  ASSERT_TRUE(r.setValue("K", "n", Value::dword(0xffffffff)));
  // 0xffffffff + 1 wraps to 0.
  EXPECT_EQ(*r.incrementDword("K", "n"), 0u);
  ASSERT_TRUE(r.setValue("K", "s", Value{ValueType::kSz, "41"}));
  // A REG_SZ, even one holding digits, counts as 0 and is replaced by the DWORD 1.
  EXPECT_EQ(*r.incrementDword("K", "s"), 1u);
}

// 4 threads of 50 rounds make 200 increments and 200 appended characters; a lost update would
// leave either total short.
TYPED_TEST_P(RegistryTest, UpdatesFromManyThreadsLoseNothing) {
  auto& r = this->r();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&r, t] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(r.incrementDword("K", "n").ok());
          // Each append reads the list and writes it back longer by one letter, so two overlapping
          // updates would lose a letter.
          ASSERT_TRUE(r.update("K", "list", [t](const std::optional<Value>& old) {
                         std::string list = old ? old->data : "";
                         return Value{ValueType::kSz, list + static_cast<char>('a' + t)};
                       }).ok());
        }
      });
    }
  }
  EXPECT_EQ(r.getValue("K", "n")->value(), Value::dword(kThreads * kEach));
  EXPECT_EQ(r.getValue("K", "list")->value().data.size(), std::size_t{kThreads * kEach});
}

TYPED_TEST_P(RegistryTest, UpdateThatChangesNothingWritesNothing) {
  auto& r = this->r();
  // Returning nullopt leaves the store as it is; with nothing stored the result is nullopt and the
  // key is never created.
  auto kept = r.update("K", "v", [](const std::optional<Value>&) { return std::optional<Value>(); });
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->has_value());
  EXPECT_FALSE(*r.keyExists("K"));
}

TYPED_TEST_P(RegistryTest, FailedTransactionLeavesNothingBehind) {
  auto& r = this->r();
  ASSERT_TRUE(r.setValue("K", "kept", Value::dword(1)));
  Status st = r.transaction([&]() -> Status {
    if (auto s = r.setValue("K", "kept", Value::dword(2)); !s) return s;
    if (auto s = r.createKey("K\\New"); !s) return s;
    // The error from the body rolls back both the overwrite and the new key.
    return makeError("stop");
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.getValue("K", "kept")->value(), Value::dword(1));
  EXPECT_FALSE(*r.keyExists("K\\New"));
  // A body that succeeds commits, and the transaction returns the body's status.
  ASSERT_TRUE(r.transaction([&]() -> Status { return r.setValue("K", "kept", Value::dword(3)); }));
  EXPECT_EQ(r.getValue("K", "kept")->value(), Value::dword(3));
}

REGISTER_TYPED_TEST_SUITE_P(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling,
                            ValuesRoundTripByteForByteInTheOrderFirstWritten, SubkeysEnumerateInWindowsOrder,
                            MissingKeysAndValues, DeleteKeyRemovesItsSubtreeOnly,
                            IncrementWrapsAndTreatsOtherTypesAsZero, UpdatesFromManyThreadsLoseNothing,
                            UpdateThatChangesNothingWritesNothing, FailedTransactionLeavesNothingBehind);

using Backends = ::testing::Types<Hive, MemoryRegistry>;
// Every test registered above runs once for each backend in Backends.
INSTANTIATE_TYPED_TEST_SUITE_P(All, RegistryTest, Backends);

TEST(MemoryRegistryTest, FailEveryCallUntilCleared) {
  MemoryRegistry r;
  // The injected error reaches reads and incrementDword as well as writes; passing nullopt clears
  // it.
  r.failEveryCall(makeError(Error::Code::kBusy, "locked"));
  EXPECT_EQ(r.setValue("K", "v", Value::dword(1)).error().code, Error::Code::kBusy);
  EXPECT_EQ(r.getValue("K", "v").error().code, Error::Code::kBusy);
  EXPECT_EQ(r.incrementDword("K", "v").error().code, Error::Code::kBusy);
  r.failEveryCall(std::nullopt);
  EXPECT_TRUE(r.setValue("K", "v", Value::dword(1)).ok());
}

}  // namespace
}  // namespace ostrella
