// The hive's contract: names, types, bytes, enumeration, deletion, and what
// happens to a hive file that cannot be used.
#include "platform/hive.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace ostrella {
namespace {

class HiveTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<Hive> hive_ = Hive::open(dir_ / "sub" / "registry.db");
};

TEST_F(HiveTest, CreatesFileAndFolderPrivately) {
  ASSERT_TRUE(hive_->createKey("Software\\Ostrella"));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "sub" / "registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HiveTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  ASSERT_TRUE(hive_->setValue("Software\\Ostrella", "WhiteList", Value{ValueType::kSz, "a^b"}));
  ASSERT_TRUE(hive_->setValue("SOFTWARE\\ostrella", "WHITELIST", Value{ValueType::kSz, "c"}));

  auto v = hive_->getValue("software\\OSTRELLA", "whitelist");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->data, "c");

  auto all = hive_->values("Software\\Ostrella");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "WhiteList");
  EXPECT_EQ(*hive_->subKeys("software"), std::vector<std::string>{"Ostrella"});
  EXPECT_EQ(*hive_->subKeys(""), std::vector<std::string>{"Software"});
}

TEST_F(HiveTest, ValuesRoundTripByteForByte) {
  const std::string anyBytes("\x00\xff\x01name\x80\\^", 9);
  const Value cases[] = {
      {ValueType::kSz, "with zero\0"},  // literal keeps only "with zero"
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
    ASSERT_TRUE(hive_->setValue("K", anyBytes, value));
    auto back = hive_->getValue("k", anyBytes);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, value);
  }
  EXPECT_EQ(Value::dword(0xdeadbeef).asDword(), 0xdeadbeefu);
  EXPECT_EQ((Value{ValueType::kSz, "1234"}).asDword(), std::nullopt);
}

TEST_F(HiveTest, SubkeysEnumerateInWindowsOrder) {
  // Windows compares upper-cased names, so "_" (0x5F) sorts after letters.
  for (const char* name : {"b", "_x", "A", "c", "Ab"}) ASSERT_TRUE(hive_->createKey(std::string("Accounts\\") + name));
  const std::vector<std::string> want = {"A", "Ab", "b", "c", "_x"};
  EXPECT_EQ(*hive_->subKeys("Accounts"), want);
  for (std::uint32_t i = 0; i < want.size(); ++i) EXPECT_EQ(hive_->enumKey("accounts", i)->value(), want[i]);
  EXPECT_FALSE(hive_->enumKey("Accounts", 5)->has_value());
  EXPECT_EQ(hive_->enumKey("Missing", 0).error().code, Error::Code::kNotFound);
}

TEST_F(HiveTest, DeleteKeyRemovesItsSubtreeOnly) {
  ASSERT_TRUE(hive_->setValue("A\\B\\C", "v", Value::dword(1)));
  ASSERT_TRUE(hive_->setValue("A\\B", "v", Value::dword(2)));
  ASSERT_TRUE(hive_->setValue("A\\BB", "v", Value::dword(3)));
  ASSERT_TRUE(hive_->deleteKey("a\\b"));
  EXPECT_FALSE(*hive_->keyExists("A\\B"));
  EXPECT_FALSE(*hive_->keyExists("A\\B\\C"));
  EXPECT_TRUE(hive_->getValue("A\\BB", "v")->has_value());
  EXPECT_EQ(hive_->deleteKey("A\\B").error().code, Error::Code::kNotFound);

  ASSERT_TRUE(hive_->deleteValue("A\\BB", "V"));
  EXPECT_EQ(hive_->deleteValue("A\\BB", "v").error().code, Error::Code::kNotFound);
}

TEST_F(HiveTest, IncrementWrapsAndTreatsOtherTypesAsZero) {
  EXPECT_EQ(*hive_->incrementDword("K", "n"), 1u);
  ASSERT_TRUE(hive_->setValue("K", "n", Value::dword(0xffffffff)));
  EXPECT_EQ(*hive_->incrementDword("K", "n"), 0u);
  ASSERT_TRUE(hive_->setValue("K", "s", Value{ValueType::kSz, "41"}));
  EXPECT_EQ(*hive_->incrementDword("K", "s"), 1u);
}

TEST_F(HiveTest, FailedTransactionLeavesNothingBehind) {
  ASSERT_TRUE(hive_->setValue("K", "kept", Value::dword(1)));
  Status st = hive_->transaction([&]() -> Status {
    if (auto s = hive_->setValue("K", "kept", Value::dword(2)); !s) return s;
    if (auto s = hive_->createKey("K\\New"); !s) return s;
    return makeError("stop");
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(hive_->getValue("K", "kept")->value(), Value::dword(1));
  EXPECT_FALSE(*hive_->keyExists("K\\New"));
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HiveBadFile, NotADatabaseIsReportedAndNeverRewritten) {
  testing::TempDir dir;
  const auto path = dir / "registry.db";
  const std::string garbage(8192, 'G');
  std::ofstream(path, std::ios::binary) << garbage;

  auto hive = Hive::open(path);
  auto v = hive->getValue("Software\\Ostrella", "WhiteList");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message.find(path.string()), std::string::npos) << v.error().message;
  EXPECT_NE(v.error().message.find("not a database"), std::string::npos) << v.error().message;
  EXPECT_FALSE(hive->setValue("Software\\Ostrella", "WhiteList", Value{}).ok());
  EXPECT_FALSE(hive->incrementDword("Software\\Ostrella", "n").ok());
  EXPECT_EQ(readFile(path), garbage);
}

TEST(HiveBadFile, UnwritableFolderFailsWithItsCause) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  auto hive = Hive::open(dir / "ro" / "registry.db");
  EXPECT_FALSE(hive->setValue("K", "v", Value::dword(1)).ok());
  EXPECT_FALSE(hive->getValue("K", "v").ok());
  ::chmod((dir / "ro").c_str(), 0700);
}

TEST(HiveBadFile, LockedLongerThanTheBusyTimeoutFailsAsBusy) {
  testing::TempDir dir;
  auto a = Hive::open(dir / "registry.db");
  auto b = Hive::open(dir / "registry.db", HiveOptions{std::chrono::milliseconds(20)});
  ASSERT_TRUE(a->setValue("K", "v", Value::dword(1)));
  Status st = a->transaction([&]() -> Status {
    if (auto s = a->setValue("K", "v", Value::dword(2)); !s) return s;
    auto blocked = b->setValue("K", "v", Value::dword(3));
    EXPECT_FALSE(blocked.ok());
    if (!blocked.ok()) {
      EXPECT_EQ(blocked.error().code, Error::Code::kBusy);
    }
    // Readers are not blocked by a writer.
    EXPECT_EQ(b->getValue("K", "v")->value(), Value::dword(1));
    return {};
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(b->getValue("K", "v")->value(), Value::dword(2));
}

// Another program holds the write lock (BEGIN IMMEDIATE) past the busy
// time-out: increments and kept updates wait in the Hive object and go in
// with its next write; a plain write is not kept (last writer wins).
TEST(HiveBusy, KeptChangesGoInWithTheNextWrite) {
  testing::TempDir dir;
  auto a = Hive::open(dir / "registry.db", HiveOptions{std::chrono::milliseconds(20)});
  auto other = Hive::open(dir / "registry.db");
  ASSERT_TRUE(a->setValue("K", "n", Value::dword(5)));
  auto append = [](std::string entry) -> Hive::Change {
    return [entry](const std::optional<Value>& old) -> std::optional<Value> {
      const std::string list = old ? old->data : "";
      return Value{ValueType::kSz, list.empty() ? entry : list + "^" + entry};
    };
  };
  auto expectBusy = [](const Status& st, bool kept) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, Error::Code::kBusy);
    EXPECT_EQ(st.error().message.find("kept") != std::string::npos, kept) << st.error().message;
  };
  auto status = [](const auto& r) -> Status { return r.ok() ? Status() : Status(r.error()); };

  ASSERT_TRUE(other->transaction([&]() -> Status {
    expectBusy(status(a->incrementDword("K", "n")), true);
    expectBusy(status(a->update("K", "list", append("x"), Hive::WhenBusy::kKeep)), true);
    expectBusy(status(a->update("K", "list", append("y"), Hive::WhenBusy::kKeep)), true);
    expectBusy(status(a->incrementDword("K", "n")), true);
    expectBusy(a->setValue("K", "plain", Value::dword(1)), false);
    expectBusy(status(a->update("K", "plainUpdate", append("z"))), false);
    return {};
  }));
  // Nothing is applied before the next write.
  EXPECT_EQ(a->getValue("K", "n")->value(), Value::dword(5));
  EXPECT_FALSE(a->getValue("K", "list")->has_value());

  ASSERT_TRUE(a->setValue("K", "next", Value::dword(1)));
  EXPECT_EQ(other->getValue("K", "n")->value(), Value::dword(7));
  EXPECT_EQ(other->getValue("K", "list")->value(), (Value{ValueType::kSz, "x^y"}));
  EXPECT_FALSE(other->getValue("K", "plain")->has_value());
  EXPECT_FALSE(other->getValue("K", "plainUpdate")->has_value());

  // Applied once only.
  ASSERT_TRUE(a->setValue("K", "next", Value::dword(2)));
  EXPECT_EQ(other->getValue("K", "n")->value(), Value::dword(7));
}

// A program that ends soon after a busy moment loses nothing once the lock
// is free: destroying the Hive applies what it kept.
TEST(HiveBusy, KeptChangesGoInWhenTheHiveIsClosed) {
  testing::TempDir dir;
  auto a = Hive::open(dir / "registry.db", HiveOptions{std::chrono::milliseconds(20)});
  auto other = Hive::open(dir / "registry.db");
  ASSERT_TRUE(other->transaction([&]() -> Status {
    EXPECT_FALSE(a->incrementDword("K", "n").ok());
    return {};
  }));
  a.reset();
  EXPECT_EQ(other->getValue("K", "n")->value(), Value::dword(1));
}

// Keys nested deeper than SQLite's trigger depth (1,000) are deleted whole,
// values included, and leave no row behind.
TEST_F(HiveTest, DeletesKeysOfAnyDepth) {
  constexpr int kDepth = 2500;
  std::string deep = "Top";
  for (int i = 0; i < kDepth; ++i) deep += "\\k";
  ASSERT_TRUE(hive_->setValue(deep, "bottom", Value::dword(1)));
  ASSERT_TRUE(hive_->setValue(deep.substr(0, deep.size() / 2), "middle", Value::dword(2)));
  ASSERT_TRUE(hive_->setValue("Kept", "v", Value::dword(3)));

  ASSERT_TRUE(hive_->deleteKey("top"));
  EXPECT_FALSE(*hive_->keyExists("Top"));
  EXPECT_FALSE(*hive_->keyExists(deep));
  EXPECT_EQ(*hive_->subKeys(""), std::vector<std::string>{"Kept"});
  // A new key under the same path starts empty: no orphaned value remains.
  ASSERT_TRUE(hive_->createKey(deep));
  EXPECT_EQ(hive_->values(deep)->size(), 0u);
}

TEST(HivePath, ComesFromTheEnvironment) {
  {
    testing::ScopedEnv hive("OSTRELLA_HIVE", "/x/hive.db");
    EXPECT_EQ(Hive::defaultPath(), "/x/hive.db");
  }
  testing::ScopedEnv hive("OSTRELLA_HIVE", std::nullopt);
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(Hive::defaultPath(), "/cfg/ostrella/registry.db");
  testing::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(Hive::defaultPath(), "/home/u/.config/ostrella/registry.db");
}

}  // namespace
}  // namespace ostrella
