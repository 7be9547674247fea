// The store's behaviour, held the same on both backends: SQLite in a file
// and PostgreSQL started for the test process.
#include "gateway/vote_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace ostrella::gateway {
namespace {

using Strings = std::vector<std::string>;

// A store as a release before ballots and rate limits left it.
constexpr const char* kVersion1Sqlite = R"sql(
CREATE TABLE reports(id INTEGER PRIMARY KEY, member TEXT NOT NULL, spam INTEGER NOT NULL,
  recipient TEXT NOT NULL, received INTEGER NOT NULL);
CREATE INDEX reports_by_member ON reports(member);
CREATE TABLE votes(source TEXT NOT NULL, member TEXT NOT NULL, spam INTEGER NOT NULL,
  report INTEGER NOT NULL REFERENCES reports(id));
CREATE INDEX votes_by_source ON votes(source);
)sql";

// Runs each typed test on both backends, SQLite in temporary files and one PostgreSQL server
// shared by the test process. Each Backend struct gives a fresh store address, runs raw SQL on it
// outside the store, and sets its schema version, so the tests can build an old store and check
// migration and refusal. The PostgreSQL form of the old schema records its version in a
// schema_version table, while the SQLite one leaves user_version at 0. kVersion1Rows gives both
// the same old rows, whose expected counts and verdicts after migration are traced in
// MigratesAVersion1Store.
constexpr const char* kVersion1Postgres = R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL); INSERT INTO schema_version VALUES(1);
CREATE TABLE reports(id BIGSERIAL PRIMARY KEY, member TEXT NOT NULL, spam SMALLINT NOT NULL,
  recipient TEXT NOT NULL, received BIGINT NOT NULL);
CREATE INDEX reports_by_member ON reports(member);
CREATE TABLE votes(source TEXT NOT NULL, member TEXT NOT NULL, spam SMALLINT NOT NULL,
  report BIGINT NOT NULL REFERENCES reports(id));
CREATE INDEX votes_by_source ON votes(source);
)sql";

// m1 reported s twice, m2 reported s as not spam, m3 reported t.
constexpr const char* kVersion1Rows = R"sql(
INSERT INTO reports(id, member, spam, recipient, received) VALUES
  (1, 'm1', 1, 'r', 100), (2, 'm1', 1, 'r', 200), (3, 'm2', 0, '', 300), (4, 'm3', 1, 'r', 400);
INSERT INTO votes(source, member, spam, report) VALUES
  ('s', 'm1', 1, 1), ('t', 'm1', 1, 1), ('s', 'm1', 1, 2), ('s', 'm2', 0, 3), ('t', 'm3', 1, 4);
)sql";

// Counts the stores it made, so each fresh() names a new file in the temporary directory.
struct SqliteBackend {
  ostrella::testing::TempDir dir;
  int made = 0;
  // A new, empty store's address.
  std::string fresh() { return (dir / ("votes" + std::to_string(++made) + ".db")).string(); }
  // Opens a separate connection of its own, so the SQL runs outside any store.
  void exec(const std::string& where, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed open ends the helper here, before the exec.
    ASSERT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Leaves user_version at 0, which the migration reads as the version-1 store.
  void makeVersion1(const std::string& where) { exec(where, std::string(kVersion1Sqlite) + kVersion1Rows); }
  void setVersion(const std::string& where, int v) { exec(where, "PRAGMA user_version = " + std::to_string(v)); }
};

struct PostgresBackend {
  // One server for the test process.
  static ostrella::testing::PostgresServer& server() {
    // Started on first use and shared by every PostgreSQL test in the process.
    static ostrella::testing::PostgresServer s;
    return s;
  }
  std::string fresh() { return server().createDatabase(); }
  // Takes the database name between ":///" and "?"; with no "?" the find gives npos, and substr
  // keeps the rest of the string.
  static std::string name(const std::string& uri) {
    auto start = uri.find(":///") + 4;
    return uri.substr(start, uri.find('?') - start);
  }
  void exec(const std::string& where, const std::string& sql) { server().psql(name(where), sql); }
  void makeVersion1(const std::string& where) { exec(where, std::string(kVersion1Postgres) + kVersion1Rows); }
  void setVersion(const std::string& where, int v) {
    exec(where, "UPDATE schema_version SET version = " + std::to_string(v));
  }
};

template <class Backend>
class VoteStoreTest : public ::testing::Test {
 protected:
  // A failed open is reported and gives nullptr, which the tests stop on with ASSERT_TRUE(store).
  std::unique_ptr<VoteStore> open(const std::string& where) {
    auto opened = VoteStore::open(where);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return opened.ok() ? std::move(*opened) : nullptr;
  }
  std::unique_ptr<VoteStore> fresh() { return open(backend.fresh()); }

  // The recipient is always "r".
  static NewReport report(std::string_view member, bool spam, std::string_view client, Strings sources,
                          std::int64_t received) {
    return {.member = member, .spam = spam, .recipient = "r", .client = client, .sources = std::move(sources),
            .received = received};
  }

  Backend backend;
};

// Names each instantiation after its backend rather than its index.
struct BackendNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SqliteBackend> ? "SQLite" : "PostgreSQL";
  }
};

using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
TYPED_TEST_SUITE(VoteStoreTest, Backends, BackendNames);

// m1's reports carry two and one sources, so three spam votes; spam-shop.com gets two votes from
// m1 and one from m2.
TYPED_TEST(VoteStoreTest, RecordsReportsVotesAndCounts) {
  auto store = this->fresh();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schemaVersion().valueOr(-1), kSchemaVersion);
  ASSERT_TRUE(store->recordSpam("m1", "me@example.org", {"spam-shop.com", "81.2.69.1"}).ok());
  ASSERT_TRUE(store->recordSpam("m1", "me@example.org", {"spam-shop.com"}).ok());
  ASSERT_TRUE(store->recordHam("m2", {"spam-shop.com"}).ok());
  auto m1 = store->counts("m1");
  ASSERT_TRUE(m1.ok()) << m1.error().message;
  EXPECT_EQ(m1->spamReports, 2);
  EXPECT_EQ(m1->hamReports, 0);
  EXPECT_EQ(m1->spamVotes, 3);
  EXPECT_EQ(m1->hamVotes, 0);
  auto m2 = store->counts("m2");
  EXPECT_EQ(m2->hamReports, 1);
  EXPECT_EQ(m2->hamVotes, 1);
  EXPECT_EQ(store->counts("nobody")->spamReports, 0);
  EXPECT_EQ(store->voteCount("spam-shop.com").valueOr(-1), 3);
  EXPECT_EQ(store->voteCount("81.2.69.1").valueOr(-1), 1);
  EXPECT_EQ(store->reportCount().valueOr(-1), 3);
}

// Each case runs on a fresh store, repeating a vote `times` times. In the third case m1 is spam,
// m2 not spam, and m1 spam twice more, which leaves one ballot each, 1 against 1, so not spam.
TYPED_TEST(VoteStoreTest, OneMembersVotesOnOneSourceCountOnce) {
  struct Vote {
    std::string member;
    bool spam;
    int times = 1;
  };
  struct {
    std::string name;
    std::vector<Vote> votes;
    int minMembers;
    bool spam;
  } cases[] = {
      {"one spam vote", {{"m1", true}}, 1, true},
      {"repeated spam does not outweigh another member's not-spam", {{"m1", true, 3}, {"m2", false}}, 1, false},
      {"repeated spam after the not-spam", {{"m1", true}, {"m2", false}, {"m1", true, 2}}, 1, false},
      {"two members against one", {{"m1", true}, {"m2", true}, {"m3", false}}, 1, true},
      {"the member's latest vote counts: spam then not", {{"m1", true}, {"m1", false}}, 1, false},
      {"the member's latest vote counts: not then spam", {{"m1", false}, {"m1", true}}, 1, true},
      {"one member repeating is one member", {{"m1", true, 5}}, 2, false},
      {"two members reach the minimum", {{"m1", true, 2}, {"m2", true}}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = this->fresh();
    ASSERT_TRUE(store);
    for (const auto& v : c.votes) {
      for (int i = 0; i < v.times; ++i) {
        auto st = v.spam ? store->recordSpam(v.member, "r", {"s.example"}) : store->recordHam(v.member, {"s.example"});
        ASSERT_TRUE(st.ok()) << st.error().message;
      }
    }
    auto verdict = store->isSpam({"s.example"}, c.minMembers);
    ASSERT_TRUE(verdict.ok()) << verdict.error().message;
    EXPECT_EQ(*verdict, c.spam);
  }
}

// Three vote rows but one ballot, so m2's not-spam ballot ties it at 1 against 1, while voteCount
// sees four rows.
TYPED_TEST(VoteStoreTest, ASourceTwiceInOneReportIsOneBallot) {
  auto store = this->fresh();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->recordSpam("m1", "r", {"s.example", "s.example", "s.example"}).ok());
  ASSERT_TRUE(store->recordHam("m2", {"s.example"}).ok());
  EXPECT_FALSE(store->isSpam({"s.example"}, 1).valueOr(true));
  EXPECT_EQ(store->voteCount("s.example").valueOr(-1), 4);
}

TYPED_TEST(VoteStoreTest, VerdictOverSeveralSources) {
  auto store = this->fresh();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->recordSpam("m1", "r", {"bad.example"}).ok());
  EXPECT_TRUE(store->isSpam({"other.example", "bad.example"}, 1).valueOr(false));
  EXPECT_FALSE(store->isSpam({"other.example"}, 1).valueOr(true));
  EXPECT_FALSE(store->isSpam({}, 1).valueOr(true));
}

// Each source has quotes, SQL text, backslashes, braces, commas, a "NULL" word, an empty string or
// UTF-8 bytes, and each must come back as exactly its own source with one vote.
TYPED_TEST(VoteStoreTest, ValuesAreStoredAsData) {
  auto store = this->fresh();
  ASSERT_TRUE(store);
  const Strings sources = {"x');DROP TABLE votes;--", "a\"b", "c\\d", "{x,y}", "NULL", "", "m\xC3\xBC" "ller.example",
                           "a,b"};
  ASSERT_TRUE(store->recordSpam("'); DELETE FROM reports;--", "r", sources).ok());
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(store->isSpam({source}, 1).valueOr(false));
    EXPECT_EQ(store->voteCount(source).valueOr(-1), 1);
  }
  EXPECT_FALSE(store->isSpam({"x"}, 1).valueOr(true));
  EXPECT_EQ(store->counts("'); DELETE FROM reports;--")->spamVotes, static_cast<std::int64_t>(sources.size()));
}

// With a limit of 2 per member and 3 per address in 60 seconds, m1's third report at 1002 is
// refused and m3's at 1004 is refused as the fourth from 10.0.0.1. At 1061 the window starts after
// 1001, so m1's earlier reports no longer count.
TYPED_TEST(VoteStoreTest, RateLimitsPerMemberAndPerAddress) {
  auto store = this->fresh();
  ASSERT_TRUE(store);
  const ReportLimits limits{.perMember = 2, .perAddress = 3, .windowSeconds = 60};
  auto send = [&](std::string_view member, std::string_view client, std::int64_t at) {
    return store->record(this->report(member, true, client, {"s.example"}, at), limits);
  };
  struct {
    std::string name, member, client;
    std::int64_t at;
    bool accepted;
  } cases[] = {
      {"first of m1", "m1", "10.0.0.1", 1000, true},
      {"second of m1", "m1", "10.0.0.1", 1001, true},
      {"third of m1 within the window", "m1", "10.0.0.2", 1002, false},
      {"m2 from the same address: its third", "m2", "10.0.0.1", 1003, true},
      {"m3 from that address: its fourth", "m3", "10.0.0.1", 1004, false},
      {"m3 from another address", "m3", "10.0.0.2", 1005, true},
      {"an unknown address is not limited by address", "m4", "", 1006, true},
      {"m1 once its window has passed", "m1", "10.0.0.9", 1061, true},
  };
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = send(c.member, c.client, c.at);
    EXPECT_EQ(st.ok(), c.accepted);
    if (!st.ok()) {
      EXPECT_EQ(st.error().code, Error::Code::kBusy);
      EXPECT_NE(st.error().message.find("too many reports"), std::string::npos);
    }
    stored += c.accepted ? 1 : 0;
    // A refused report must leave the count unchanged.
    EXPECT_EQ(store->reportCount().valueOr(-1), stored);  // a refused report stores nothing
  }
  // Without limits nothing is refused.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(store->record(this->report("m1", true, "10.0.0.1", {}, 1062), {}).ok());
}

// Eight threads each record 40 one-source reports as their own member, alternating with reads.
// Every call must succeed, and m3 must end with exactly 40 votes.
TYPED_TEST(VoteStoreTest, ConcurrentReportsAreAllStored) {
  const std::string where = this->backend.fresh();
  auto store = this->open(where);
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string member = "m" + std::to_string(t);
        if (!store->recordSpam(member, "r", {"s" + std::to_string(i) + ".example"}).ok()) ++failures;
        if (!store->isSpam({"s0.example"}, 1).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store->reportCount().valueOr(-1), kThreads * kEach);
  EXPECT_EQ(store->counts("m3")->spamVotes, kEach);
}

// After migration, report 1's two votes and report 2's one give m1 three spam votes. Ballots on s
// are m1 spam and m2 not spam, 1 against 1. On t they are m1 and m3 spam, which reaches a minimum
// of 2.
TYPED_TEST(VoteStoreTest, MigratesAVersion1Store) {
  const std::string where = this->backend.fresh();
  this->backend.makeVersion1(where);
  for (int opening = 0; opening < 2; ++opening) {  // the second opening finds nothing to do
    SCOPED_TRACE(opening);
    auto store = this->open(where);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion().valueOr(-1), kSchemaVersion);
    EXPECT_EQ(store->reportCount().valueOr(-1), 4);
    auto m1 = store->counts("m1");
    ASSERT_TRUE(m1.ok()) << m1.error().message;
    EXPECT_EQ(m1->spamReports, 2);
    EXPECT_EQ(m1->spamVotes, 3);
    EXPECT_EQ(store->counts("m2")->hamVotes, 1);
    // m1's two reports of s are one ballot against m2's: no longer spam.
    EXPECT_FALSE(store->isSpam({"s"}, 1).valueOr(true));
    EXPECT_TRUE(store->isSpam({"t"}, 2).valueOr(false));
  }
}

// The first open creates the store at the current version, so that the backend can then set it one
// higher.
TYPED_TEST(VoteStoreTest, RefusesAStoreOfANewerVersion) {
  const std::string where = this->backend.fresh();
  ASSERT_TRUE(this->open(where));
  this->backend.setVersion(where, kSchemaVersion + 1);
  auto opened = VoteStore::open(where);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("newer than this program's"), std::string::npos) << opened.error().message;
}

// The empty temporary directory has no server socket, and connect_timeout bounds the wait; the
// error must be kUnavailable and name PostgreSQL.
TEST(PostgresStoreTest, AnUnreachableServerIsAClearError) {
  ostrella::testing::TempDir dir;
  auto opened = VoteStore::open("postgresql:///votes?host=" + dir.path().string() + "&connect_timeout=2");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code, Error::Code::kUnavailable);
  EXPECT_NE(opened.error().message.find("postgresql"), std::string::npos) << opened.error().message;
}

}  // namespace
}  // namespace ostrella::gateway
