// VoteStore on SQLite: one connection serialised by a mutex, every
// statement prepared once, values bound, never pasted into SQL text.
#include <sqlite3.h>

#include <ctime>
#include <mutex>

#include "gateway/vote_store.h"

namespace ostrella::gateway {

namespace {

// Version 1 is the store as first released; CREATE ... IF NOT EXISTS lets
// a database of that time (user_version 0) pass through it unchanged.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS reports(
  id INTEGER PRIMARY KEY,
  member TEXT NOT NULL,
  spam INTEGER NOT NULL,
  recipient TEXT NOT NULL,
  received INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS reports_by_member ON reports(member);
CREATE TABLE IF NOT EXISTS votes(
  source TEXT NOT NULL,
  member TEXT NOT NULL,
  spam INTEGER NOT NULL,
  report INTEGER NOT NULL REFERENCES reports(id));
CREATE INDEX IF NOT EXISTS votes_by_source ON votes(source);
)sql";

// Version 2: one ballot per member and source (its latest vote), the
// sender's address and vote count on each report, and the indexes the rate
// limits read (reports by member and by address, in time order).
constexpr const char* kVersion2 = R"sql(
ALTER TABLE reports ADD COLUMN client TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN sources INTEGER NOT NULL DEFAULT 0;
UPDATE reports SET sources = c.n
  FROM (SELECT report, COUNT(*) AS n FROM votes GROUP BY report) AS c WHERE c.report = reports.id;
DROP INDEX IF EXISTS reports_by_member;
CREATE INDEX reports_by_member ON reports(member, received);
CREATE INDEX reports_by_client ON reports(client, received);
CREATE TABLE ballots(
  source TEXT NOT NULL,
  member TEXT NOT NULL,
  spam INTEGER NOT NULL,
  PRIMARY KEY(source, member)) WITHOUT ROWID;
INSERT INTO ballots(source, member, spam) SELECT source, member, spam FROM votes WHERE true ORDER BY rowid
  ON CONFLICT(source, member) DO UPDATE SET spam = excluded.spam;
)sql";

// Keeps a vote store in one SQLite file or in memory, behind the VoteStore interface. openAt()
// opens the connection, runs the schema migrations in kMigrations, and only then prepares each
// statement in kSql, because those statements use the tables and columns that version 2 adds.
// Every public method takes mutex_ before it touches db_ or a prepared statement, and reuses that
// statement through use(). record() wraps its rate-limit checks and inserts in one BEGIN IMMEDIATE
// transaction. The version-2 copy into ballots reads votes in rowid order, so each member's latest
// vote on a source is the one that stays.
constexpr const char* kMigrations[] = {kVersion1, kVersion2};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Indexes into both kSql and stmts_, so its order must match kSql entry by entry; kStmtCount sizes
// both arrays.
enum Stmt {
  kAddReport, kAddVote, kCastBallot, kVerdict, kMemberCounts, kVoteCount, kReportCount, kRecentByMember,
  kRecentByClient, kBegin, kCommit, kRollback, kStmtCount
};

// TOTAL returns 0.0 over no rows where SUM would return NULL, so a source or member with no rows
// reads as zeros rather than failing.
constexpr const char* kSql[kStmtCount] = {
    "INSERT INTO reports(member, spam, recipient, received, client, sources) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO votes(source, member, spam, report) VALUES(?1, ?2, ?3, ?4)",
    "INSERT INTO ballots(source, member, spam) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(source, member) DO UPDATE SET spam = excluded.spam",
    "SELECT TOTAL(spam), COUNT(*) FROM ballots WHERE source = ?1",
    "SELECT TOTAL(spam), TOTAL(1 - spam), TOTAL(spam * sources), TOTAL((1 - spam) * sources) "
    "FROM reports WHERE member = ?1",
    "SELECT COUNT(*) FROM votes WHERE source = ?1",
    "SELECT COUNT(*) FROM reports",
    "SELECT COUNT(*) FROM reports WHERE member = ?1 AND received > ?2",
    "SELECT COUNT(*) FROM reports WHERE client = ?1 AND received > ?2",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

class SqliteStore final : public VoteStore {
 public:
  // Statements are finalized before the close, because sqlite3_close refuses a connection that
  // still has unfinalized statements; a null slot left by an early openAt() failure is a no-op for
  // sqlite3_finalize.
  ~SqliteStore() override {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Must succeed before any other method is called, since they all step statements that only exist
  // once this has prepared them.
  Status openAt(const std::string& path) {
    // One connection, serialised by the store's own mutex.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 can hand back a connection even when it fails, so its message is used when
      // there is one; the destructor closes that connection.
      return makeError(Error::Code::kUnavailable, path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open"));
    }
    // Waits up to 3000 ms for another connection's lock, such as a second process's BEGIN
    // IMMEDIATE, before a call fails as busy.
    sqlite3_busy_timeout(db_, 3000);
    // WAL lets readers on other connections go on while this one writes.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return dbError(path);
    }
    if (auto st = migrate(); !st) return makeError(Error::Code::kUnavailable, path + ": " + st.error().message);
    for (int i = 0; i < kStmtCount; ++i) {
      // A failure here leaves the statements prepared so far in stmts_, and the destructor
      // finalizes them.
      if (sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr) != SQLITE_OK) {
        return dbError(path);
      }
    }
    return {};
  }

  // The mutex is held across the whole transaction, and BEGIN IMMEDIATE takes the write lock at
  // once, so the limit counts and the inserts see the same rows.
  Status record(const NewReport& r, const ReportLimits& limits) override {
    std::lock_guard lock(mutex_);
    if (auto st = exec(kBegin); !st) return st;
    Status st = recordInTransaction(r, limits);
    if (!st) {
      (void)exec(kRollback);
      return st;
    }
    return exec(kCommit);
  }

  // Sources are checked in order and the first that qualifies ends the loop; an empty list gives
  // false.
  Result<bool> isSpam(const std::vector<std::string>& sources, int minMembers) override {
    std::lock_guard lock(mutex_);
    for (const auto& source : sources) {
      auto* s = use(kVerdict);
      bindText(s, 1, source);
      if (sqlite3_step(s) != SQLITE_ROW) return dbError("cannot read votes");
      double spam = sqlite3_column_double(s, 0);
      // Each ballot is 0 or 1, so the row count minus the spam total is the not-spam count: two
      // ballots, one of them spam, give spam 1 and ham 1, which is not spam.
      double ham = static_cast<double>(sqlite3_column_int64(s, 1)) - spam;
      sqlite3_reset(s);  // leaves no read open between requests
      // spam > 0 keeps a source with no ballots from passing when minMembers is 0 or less.
      if (spam >= minMembers && spam > 0 && spam > ham) return true;
    }
    return false;
  }

  Result<MemberCounts> counts(std::string_view member) override {
    std::lock_guard lock(mutex_);
    auto* s = use(kMemberCounts);
    bindText(s, 1, member);
    if (sqlite3_step(s) != SQLITE_ROW) return dbError("cannot read reports");
    // The four TOTALs are doubles, read here as integers; the two vote totals weigh each report by
    // its stored source count.
    MemberCounts c{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                   sqlite3_column_int64(s, 3)};
    sqlite3_reset(s);
    return c;
  }

  // Counts rows in votes, so a source named three times in one report counts three, unlike its
  // single ballot.
  Result<std::int64_t> voteCount(std::string_view source) override {
    std::lock_guard lock(mutex_);
    auto* s = use(kVoteCount);
    bindText(s, 1, source);
    return single(s);
  }

  Result<std::int64_t> reportCount() override {
    std::lock_guard lock(mutex_);
    return single(use(kReportCount));
  }

  Result<int> schemaVersion() override {
    std::lock_guard lock(mutex_);
    return userVersion();
  }

 private:
  // sqlite3_errmsg describes the latest call on the connection, so this must be built before any
  // other call, such as a ROLLBACK, replaces it.
  Error dbError(std::string_view what) const {
    return makeError(Error::Code::kUnavailable, std::string(what) + ": " + sqlite3_errmsg(db_));
  }

  int userVersion() {
    sqlite3_stmt* s = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      version = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return version;
  }

  // Brings the schema to kSchemaVersion, each step in one transaction with
  // its version number, so a failed step leaves the previous version.
  Status migrate() {
    // The write lock is taken before the version is read, so a second opener waits and then reads
    // the version this one commits.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return dbError("migration");
    int version = userVersion();
    // A store left by a newer program is refused rather than used with statements that may not fit
    // its schema.
    if (version > kSchemaVersion) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return makeError("schema version " + std::to_string(version) + " is newer than this program's");
    }
    // A file with user_version 0, as version 1 left it, runs kVersion1, which changes nothing
    // because of IF NOT EXISTS, then kVersion2; a new file runs both and ends at 2.
    for (; version >= 0 && version < kSchemaVersion; ++version) {
      // The version bump runs in the same exec as the step's SQL, inside the open transaction, so
      // the schema and its number change together.
      std::string sql = std::string(kMigrations[version]) + "PRAGMA user_version = " + std::to_string(version + 1);
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Built before the ROLLBACK so that its message is this step's failure.
        Error e = dbError("migration to version " + std::to_string(version + 1));
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return e;
      }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return dbError("migration");
    return {};
  }

  // The statement, reset and with its bindings cleared.
  sqlite3_stmt* use(Stmt s) {
    // Resetting covers a statement left mid-result when an error path returned early; clearing
    // bindings keeps one call's values from reaching the next.
    sqlite3_reset(stmts_[s]);
    sqlite3_clear_bindings(stmts_[s]);
    return stmts_[s];
  }

  static void bindText(sqlite3_stmt* s, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length means the view needs
    // no terminating NUL.
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

  Status exec(Stmt s) {
    // For statements that return no row, so SQLITE_DONE is the only success.
    return sqlite3_step(use(s)) == SQLITE_DONE ? Status() : Status(dbError("statement failed"));
  }

  // The one integer a counting statement returns.
  Result<std::int64_t> single(sqlite3_stmt* s) {
    // On failure the statement stays unreset until the next use() resets it.
    if (sqlite3_step(s) != SQLITE_ROW) return dbError("cannot count");
    auto n = static_cast<std::int64_t>(sqlite3_column_int64(s, 0));
    // The reset ends the statement's read, so no read stays open between calls.
    sqlite3_reset(s);
    return n;
  }

  // Fails with kBusy when `key` already sent `limit` reports in the window.
  Status withinLimit(Stmt s, std::string_view key, std::int64_t limit, std::int64_t since, std::string_view what) {
    // Counts rows with received strictly after since: with a window of 60 and now 1002, since is
    // 942 and reports at 1000 and 1001 count, so a limit of 2 is reached.
    auto* q = use(s);
    bindText(q, 1, key);
    sqlite3_bind_int64(q, 2, since);
    auto n = single(q);
    if (!n) return n.error();
    if (*n >= limit) return makeError(Error::Code::kBusy, "too many reports from this " + std::string(what));
    return {};
  }

  Status recordInTransaction(const NewReport& r, const ReportLimits& limits) {
    // A received of 0 means now, taken from the wall clock in seconds.
    const std::int64_t now = r.received ? r.received : static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t since = now - limits.windowSeconds;
    if (limits.perMember > 0) {
      // Limits are checked before the insert, so the new report never counts against itself.
      if (auto st = withinLimit(kRecentByMember, r.member, limits.perMember, since, "member"); !st) return st;
    }
    // An empty client is never limited by address.
    if (limits.perAddress > 0 && !r.client.empty()) {
      if (auto st = withinLimit(kRecentByClient, r.client, limits.perAddress, since, "address"); !st) return st;
    }
    auto* report = use(kAddReport);
    bindText(report, 1, r.member);
    sqlite3_bind_int(report, 2, r.spam ? 1 : 0);
    bindText(report, 3, r.recipient);
    sqlite3_bind_int64(report, 4, now);
    bindText(report, 5, r.client);
    // The number of sources, duplicates included, is what counts() later sums as this report's
    // votes.
    sqlite3_bind_int64(report, 6, static_cast<sqlite3_int64>(r.sources.size()));
    if (sqlite3_step(report) != SQLITE_DONE) return dbError("cannot record the report");
    // The new report's id, read at once, before another insert on this connection could change it;
    // the mutex keeps other calls out.
    sqlite3_int64 reportId = sqlite3_last_insert_rowid(db_);
    // Each source adds one votes row, and the ballot upsert overwrites that member's previous
    // choice, so naming a source again in this or a later report still leaves one ballot.
    for (const auto& source : r.sources) {
      auto* vote = use(kAddVote);
      bindText(vote, 1, source);
      bindText(vote, 2, r.member);
      sqlite3_bind_int(vote, 3, r.spam ? 1 : 0);
      sqlite3_bind_int64(vote, 4, reportId);
      if (sqlite3_step(vote) != SQLITE_DONE) return dbError("cannot record the report");
      auto* ballot = use(kCastBallot);
      bindText(ballot, 1, source);
      bindText(ballot, 2, r.member);
      sqlite3_bind_int(ballot, 3, r.spam ? 1 : 0);
      if (sqlite3_step(ballot) != SQLITE_DONE) return dbError("cannot record the report");
    }
    return {};
  }

  sqlite3* db_ = nullptr;
  // Zeroed so that the destructor can finalize every slot even when openAt() stopped before
  // preparing them all.
  sqlite3_stmt* stmts_[kStmtCount] = {};
  // Guards db_ and every prepared statement; the connection was opened without SQLite's own mutex.
  std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<VoteStore>> openSqliteStore(const std::string& path) {
  auto store = std::make_unique<SqliteStore>();
  // On failure the partly opened store is destroyed here, which closes whatever openAt() had
  // opened.
  if (auto st = store->openAt(path); !st) return st.error();
  return std::unique_ptr<VoteStore>(std::move(store));
}

}  // namespace ostrella::gateway
