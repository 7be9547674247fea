// One process judging mail on several threads (counters and list merges
// through the settings store, plus a component that opens the hive afresh
// for every look) while other programs write the same hive and close it
// again. Nothing may be lost, the file must stay sound, and the process must
// never be left writing into a log file that another program removed.
// Also: another user's hive is read, never written.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/lists.h"
#include "common/log.h"
#include "common/settings.h"
#include "platform/ascii.h"
#include "platform/hive.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

constexpr const char* kPeersKey = "Software\\Ostrella\\Peers";

// Returns the hive files this process still holds open although they have
// been removed from the folder.
std::vector<std::string> deletedHiveFilesHeldOpen(const std::filesystem::path& hive) {
  std::vector<std::string> held;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(hive.string()) && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

// Returns SQLite's own verdict on the file ("ok" when sound).
std::string integrityCheck(const std::filesystem::path& hive) {
  sqlite3* db = nullptr;
  std::string verdict;
  if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** cols, char**) {
          auto& s = *static_cast<std::string*>(out);
          if (!s.empty()) s += "; ";
          s += cols[0] ? cols[0] : "";
          return 0;
        },
        &verdict, nullptr);
  } else {
    verdict = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return verdict;
}

TEST(HiveSharing, ThreadsAndOtherProgramsLoseNothing) {
  testing::TempDir dir;
  testing::IsolatedSettings isolated(dir.path());
  internal::setProgramForTests("OstrellaExpressUtil");
  const auto path = Hive::defaultPath();
  ASSERT_TRUE(testing::userHive().createKey(kPeersKey));  // the hive exists before anyone starts

  constexpr int kThreads = 4, kMessages = 400, kPeers = 2, kPeerRounds = 400, kRegCalls = 10;

  std::vector<std::unique_ptr<testing::ChildProcess>> peers;
  for (int p = 0; p < kPeers; ++p)
    peers.push_back(std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        (testing::binDir() / "hive_peer").string(), path.string(), "peer" + std::to_string(p),
        std::to_string(kPeerRounds)}));

  // The spam checks: every message is counted, every other one is spam and
  // its sender is added to the blocked list.
  std::atomic<int> engineFailures = 0;
  std::vector<std::thread> engine;
  for (int t = 0; t < kThreads; ++t) {
    engine.emplace_back([t, &engineFailures] {
      for (int i = 0; i < kMessages; ++i) {
        if (!settings::incrementCounter(settings::MessagesProcessed).ok()) ++engineFailures;
        if (i % 2) continue;
        if (!settings::incrementCounter(settings::SpamFound).ok()) ++engineFailures;
        const std::string sender = "t" + std::to_string(t) + "." + std::to_string(i) + "@x";
        if (!addListEntry(settings::BlackList, sender).ok()) ++engineFailures;
      }
    });
  }

  // A component of the same process with a hive object of its own, opened
  // for every look while the spam checks hold theirs mid-transaction.
  std::atomic<bool> engineDone = false;
  std::atomic<int> windowWrites = 0, windowFailures = 0;
  std::thread window([&] {
    for (int i = 0; !engineDone; ++i) {
      auto own = Hive::open(path);
      if (!own->getValue(kSettingsKey, "BlackList").ok()) ++windowFailures;
      if (own->setValue(kPeersKey, "window-" + std::to_string(i), Value::dword(static_cast<std::uint32_t>(i))).ok())
        ++windowWrites;
      else
        ++windowFailures;
    }
  });

  // The registry tool run as a program now and then.
  std::atomic<int> regFailures = 0;
  std::thread tool([&] {
    for (int i = 0; i < kRegCalls; ++i) {
      auto r = testing::runCommand({(testing::binDir() / "ostrella-reg").string(), "add",
                                    std::string("HKCU\\") + kPeersKey, "/v", "reg-" + std::to_string(i), "/t",
                                    "REG_DWORD", "/d", std::to_string(i), "/f"});
      if (r.status != 0) {
        ++regFailures;
        ADD_FAILURE() << r.err;
      }
    }
  });

  for (auto& t : engine) t.join();
  engineDone = true;
  window.join();
  tool.join();
  for (auto& peer : peers) EXPECT_EQ(peer->wait(std::chrono::seconds(120)), 0);

  EXPECT_EQ(engineFailures, 0);
  EXPECT_EQ(windowFailures, 0);
  EXPECT_EQ(regFailures, 0);
  // Checked while this process still has its connections open.
  EXPECT_EQ(deletedHiveFilesHeldOpen(path), std::vector<std::string>{});

  useSettingsStore(nullptr);  // this process closes its connections first
  auto hive = Hive::open(path);
  auto dword = [&](std::string_view key, std::string_view name) {
    auto v = hive->getValue(key, name);
    return v.ok() && v->has_value() ? (*v)->asDword().value_or(0) : 0u;
  };
  EXPECT_EQ(dword(kSettingsKey, "MessagesProcessed"), static_cast<std::uint32_t>(kThreads * kMessages));
  EXPECT_EQ(dword(kSettingsKey, "SpamFound"), static_cast<std::uint32_t>(kThreads * kMessages / 2));
  EXPECT_EQ(dword(kPeersKey, "PeerCount"), static_cast<std::uint32_t>(kPeers * kPeerRounds));

  auto blocked = hive->getValue(kSettingsKey, "BlackList");
  ASSERT_TRUE(blocked.ok() && blocked->has_value());
  const auto entries = ascii::split((*blocked)->data, '^');
  EXPECT_EQ(std::set<std::string_view>(entries.begin(), entries.end()).size(),
            static_cast<std::size_t>(kThreads * kMessages / 2));

  std::vector<std::string> missing;
  auto expect = [&](const std::string& name) {
    auto v = hive->getValue(kPeersKey, name);
    if (!v.ok() || !v->has_value()) missing.push_back(name);
  };
  for (int p = 0; p < kPeers; ++p)
    for (int i = 0; i < kPeerRounds; ++i) expect("peer" + std::to_string(p) + "-" + std::to_string(i));
  for (int i = 0; i < windowWrites; ++i) expect("window-" + std::to_string(i));
  for (int i = 0; i < kRegCalls; ++i) expect("reg-" + std::to_string(i));
  EXPECT_EQ(missing, std::vector<std::string>{});

  hive.reset();
  EXPECT_EQ(integrityCheck(path), "ok");
}

// Another user's hive, 0644 in a folder only its owner may write: reads
// work, writes fail naming the file, and the file stays as it was; both with
// no program having it open (no write-ahead log to share) and while its owner
// has it open. Run as root, the peer program drops to "nobody"; otherwise
// the mode bits are made read-only for this user.
TEST(HiveSharing, AnotherUsersHiveIsReadNotWritten) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool ownerKeepsItOpen;
  } cases[] = {{"no program has it open", false}, {"its owner has it open", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto folder = dir / "owner";
    const auto path = folder / "registry.db";
    auto owner = Hive::open(path);
    ASSERT_TRUE(owner->createKey("K"));
    ASSERT_TRUE(owner->setValue("K", "v", Value{ValueType::kSz, "mine"}));
    if (!c.ownerKeepsItOpen) owner.reset();
    ASSERT_EQ(std::filesystem::exists(path.string() + "-wal"), c.ownerKeepsItOpen);

    const mode_t fileMode = root ? 0644 : 0444, folderMode = root ? 0755 : 0555;
    ::chmod(dir.path().c_str(), 0755);
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path.string() + suffix).c_str(), fileMode);
    ::chmod(folder.c_str(), folderMode);

    std::vector<std::string> argv = {(testing::binDir() / "hive_peer").string(), "--try", path.string(), "K", "v"};
    if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto r = testing::runCommand(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("read: mine\n"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("write failed: hive " + path.string() + ": "));
    EXPECT_THAT(r.out, ::testing::HasSubstr("increment failed: hive " + path.string() + ": "));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("kept")));

    ::chmod(folder.c_str(), 0700);
    if (!owner) owner = Hive::open(path);
    EXPECT_EQ(owner->getValue("K", "v")->value(), (Value{ValueType::kSz, "mine"}));
    EXPECT_FALSE(owner->getValue("K", "Count")->has_value());
  }
}

}  // namespace
}  // namespace ostrella
