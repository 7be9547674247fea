// What is the hive's own beyond the registry contract (registry_test.cpp
// holds it to that): its file, keys of any depth, kept changes, and what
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
