// VoteStore on SQLite: every statement prepared once, values bound, never
// pasted into SQL text.
#include "gateway/vote_store.h"

#include <sqlite3.h>

#include <ctime>
#include <mutex>

namespace ostrella::gateway {

namespace {

constexpr const char* kSchema = R"sql(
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

enum Stmt { kAddReport, kAddVote, kVerdict, kMemberReports, kMemberVotes, kVoteCount, kBegin, kCommit, kRollback, kStmtCount };

constexpr const char* kSql[kStmtCount] = {
    "INSERT INTO reports(member, spam, recipient, received) VALUES(?1, ?2, ?3, ?4)",
    "INSERT INTO votes(source, member, spam, report) VALUES(?1, ?2, ?3, ?4)",
    "SELECT COUNT(DISTINCT CASE WHEN spam THEN member END), TOTAL(spam), TOTAL(1 - spam) FROM votes WHERE source = ?1",
    "SELECT TOTAL(spam), TOTAL(1 - spam) FROM reports WHERE member = ?1",
    "SELECT TOTAL(spam), TOTAL(1 - spam) FROM votes WHERE member = ?1",
    "SELECT COUNT(*) FROM votes WHERE source = ?1",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

}  // namespace

struct VoteStore::Impl {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmts[kStmtCount] = {};
  std::mutex mutex;

  ~Impl() {
    for (auto* s : stmts) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  Error dbError(std::string_view what) const {
    return makeError(std::string(what) + ": " + sqlite3_errmsg(db));
  }

  // The statement, reset and with its bindings cleared.
  sqlite3_stmt* use(Stmt s) {
    sqlite3_reset(stmts[s]);
    sqlite3_clear_bindings(stmts[s]);
    return stmts[s];
  }

  static void bindText(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

  Status exec(Stmt s) {
    return sqlite3_step(use(s)) == SQLITE_DONE ? Status() : Status(dbError("statement failed"));
  }

  Status record(std::string_view member, bool spam, std::string_view recipient,
                const std::vector<std::string>& sources) {
    if (auto st = exec(kBegin); !st) return st;
    auto* report = use(kAddReport);
    bindText(report, 1, member);
    sqlite3_bind_int(report, 2, spam ? 1 : 0);
    bindText(report, 3, recipient);
    sqlite3_bind_int64(report, 4, static_cast<sqlite3_int64>(std::time(nullptr)));
    bool ok = sqlite3_step(report) == SQLITE_DONE;
    sqlite3_int64 reportId = sqlite3_last_insert_rowid(db);
    for (std::size_t i = 0; ok && i < sources.size(); ++i) {
      auto* vote = use(kAddVote);
      bindText(vote, 1, sources[i]);
      bindText(vote, 2, member);
      sqlite3_bind_int(vote, 3, spam ? 1 : 0);
      sqlite3_bind_int64(vote, 4, reportId);
      ok = sqlite3_step(vote) == SQLITE_DONE;
    }
    if (!ok) {
      Error e = dbError("cannot record the report");
      (void)exec(kRollback);
      return e;
    }
    return exec(kCommit);
  }
};

VoteStore::VoteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VoteStore::~VoteStore() = default;

Result<std::unique_ptr<VoteStore>> VoteStore::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // One connection, serialised by the store's own mutex.
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return makeError(Error::Code::kUnavailable, path + ": " + (impl->db ? sqlite3_errmsg(impl->db) : "cannot open"));
  }
  sqlite3_busy_timeout(impl->db, 3000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (sqlite3_exec(impl->db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return impl->dbError(path);
  }
  for (int i = 0; i < kStmtCount; ++i) {
    if (sqlite3_prepare_v3(impl->db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &impl->stmts[i], nullptr) != SQLITE_OK) {
      return impl->dbError(path);
    }
  }
  return std::unique_ptr<VoteStore>(new VoteStore(std::move(impl)));
}

Status VoteStore::recordSpam(std::string_view member, std::string_view recipient,
                             const std::vector<std::string>& sources) {
  std::lock_guard lock(impl_->mutex);
  return impl_->record(member, true, recipient, sources);
}

Status VoteStore::recordHam(std::string_view member, const std::vector<std::string>& sources) {
  std::lock_guard lock(impl_->mutex);
  return impl_->record(member, false, "", sources);
}

Result<bool> VoteStore::isSpam(const std::vector<std::string>& sources, int minMembers) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& source : sources) {
    auto* s = impl_->use(kVerdict);
    Impl::bindText(s, 1, source);
    if (sqlite3_step(s) != SQLITE_ROW) return impl_->dbError("cannot read votes");
    auto members = sqlite3_column_int64(s, 0);
    double spam = sqlite3_column_double(s, 1);
    double ham = sqlite3_column_double(s, 2);
    sqlite3_reset(s);  // leaves no read open between requests
    if (members >= minMembers && members > 0 && spam > ham) return true;
  }
  return false;
}

Result<MemberCounts> VoteStore::counts(std::string_view member) {
  std::lock_guard lock(impl_->mutex);
  MemberCounts c;
  auto* s = impl_->use(kMemberReports);
  Impl::bindText(s, 1, member);
  if (sqlite3_step(s) != SQLITE_ROW) return impl_->dbError("cannot read reports");
  c.spamReports = sqlite3_column_int64(s, 0);
  c.hamReports = sqlite3_column_int64(s, 1);
  sqlite3_reset(s);
  s = impl_->use(kMemberVotes);
  Impl::bindText(s, 1, member);
  if (sqlite3_step(s) != SQLITE_ROW) return impl_->dbError("cannot read votes");
  c.spamVotes = sqlite3_column_int64(s, 0);
  c.hamVotes = sqlite3_column_int64(s, 1);
  sqlite3_reset(s);
  return c;
}

Result<std::int64_t> VoteStore::voteCount(std::string_view source) {
  std::lock_guard lock(impl_->mutex);
  auto* s = impl_->use(kVoteCount);
  Impl::bindText(s, 1, source);
  if (sqlite3_step(s) != SQLITE_ROW) return impl_->dbError("cannot read votes");
  auto n = static_cast<std::int64_t>(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  return n;
}

}  // namespace ostrella::gateway
