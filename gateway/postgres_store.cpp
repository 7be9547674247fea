// VoteStore on PostgreSQL through libpq: a small pool of connections, each
// with its statements prepared, values sent as parameters. Several service
// instances may share one database; migrations and the rate limits take
// advisory locks so that they stay exact across instances.
#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "gateway/vote_store.h"

namespace ostrella::gateway {

namespace {

// Version 1 keeps every report and one votes row for each source of each report.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE reports(
  id BIGSERIAL PRIMARY KEY,
  member TEXT NOT NULL,
  spam SMALLINT NOT NULL,
  recipient TEXT NOT NULL,
  received BIGINT NOT NULL);
CREATE INDEX reports_by_member ON reports(member);
CREATE TABLE votes(
  source TEXT NOT NULL,
  member TEXT NOT NULL,
  spam SMALLINT NOT NULL,
  report BIGINT NOT NULL REFERENCES reports(id));
CREATE INDEX votes_by_source ON votes(source);
)sql";

// The same step as SQLite's version 2: ballots, the sender's address and
// vote count on reports, the indexes of the rate limits.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE reports ADD COLUMN client TEXT NOT NULL DEFAULT '', ADD COLUMN sources INTEGER NOT NULL DEFAULT 0;
UPDATE reports SET sources = c.n
  FROM (SELECT report, COUNT(*) AS n FROM votes GROUP BY report) AS c WHERE c.report = reports.id;
DROP INDEX IF EXISTS reports_by_member;
CREATE INDEX reports_by_member ON reports(member, received);
CREATE INDEX reports_by_client ON reports(client, received);
CREATE TABLE ballots(
  source TEXT NOT NULL,
  member TEXT NOT NULL,
  spam SMALLINT NOT NULL,
  PRIMARY KEY(source, member));
INSERT INTO ballots(source, member, spam)
  SELECT DISTINCT ON (source, member) source, member, spam FROM votes ORDER BY source, member, report DESC;
)sql";

// kMigrations[i] brings the schema from version i to i+1. Version 2 also fills ballots with each
// member's latest vote per source: DISTINCT ON with report DESC keeps the row with the highest
// report id. The static_assert keeps the list exactly kSchemaVersion long, so migrate() never
// reads past it.
constexpr const char* kMigrations[] = {kVersion1, kVersion2};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Taken by every migration, so instances that start together migrate once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7300181)";

struct Prepared {
  const char* name;
  const char* sql;
};

// One statement records a report, its votes and the member's ballots.
constexpr Prepared kStatements[] = {
    {"record",
     "WITH r AS (INSERT INTO reports(member, spam, recipient, received, client, sources) "
     "VALUES($1, $2, $3, $4, $5, cardinality($6::text[])) RETURNING id), "
     "v AS (INSERT INTO votes(source, member, spam, report) SELECT s, $1, $2, r.id FROM r, unnest($6::text[]) s) "
     "INSERT INTO ballots(source, member, spam) SELECT DISTINCT s, $1, $2::smallint FROM unnest($6::text[]) s "
     "ON CONFLICT (source, member) DO UPDATE SET spam = excluded.spam"},
    {"verdict",
     "SELECT EXISTS(SELECT 1 FROM ballots WHERE source = ANY($1::text[]) GROUP BY source "
     "HAVING SUM(spam) >= $2::int AND SUM(spam) > 0 AND 2 * SUM(spam) > COUNT(*))"},
    {"counts",
     "SELECT COALESCE(SUM(spam), 0), COALESCE(SUM(1 - spam), 0), COALESCE(SUM(spam * sources), 0), "
     "COALESCE(SUM((1 - spam) * sources), 0) FROM reports WHERE member = $1"},
    {"voteCount", "SELECT COUNT(*) FROM votes WHERE source = $1"},
    {"reportCount", "SELECT COUNT(*) FROM reports"},
    {"lockKey", "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))"},
    {"recentByMember", "SELECT COUNT(*) FROM reports WHERE member = $1 AND received > $2::bigint"},
    {"recentByClient", "SELECT COUNT(*) FROM reports WHERE client = $1 AND received > $2::bigint"},
    {"version", "SELECT version FROM schema_version"},
};

// A text[] literal: every element quoted, '"' and '\' escaped.
std::string textArray(const std::vector<std::string>& values) {
  // Every element is placed in double quotes, so commas, braces, blanks and the word NULL stay
  // part of the element. For example, a and b"c become {"a","b\"c"}. An empty vector gives "{}",
  // whose cardinality is 0.
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// A result that is cleared on every path.
class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* get() const { return r_; }
  // Success means a command result or a row result; every other status counts as failure.
  bool ok() const {
    auto s = PQresultStatus(r_);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  std::int64_t integer(int row = 0, int column = 0) const {
    // Reads the text form of the value. A NULL value comes back as "", which strtoll turns into 0.
    return std::strtoll(PQgetvalue(r_, row, column), nullptr, 10);
  }

 private:
  PGresult* r_;
};

class Connection {
 public:
  explicit Connection(PGconn* c) : c_(c) {}
  ~Connection() { PQfinish(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Error error(std::string_view what) const {
    std::string message = PQerrorMessage(c_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return makeError(Error::Code::kUnavailable, std::string(what) + ": " + message);
  }

  // Runs a prepared statement with text parameters.
  PgResult run(const char* name, std::initializer_list<std::string_view> params) {
    // A string_view need not end in NUL, so each parameter is copied. The copies live until
    // PQexecPrepared returns. All values go as text, and results come back as text (format 0).
    std::vector<std::string> copies(params.begin(), params.end());  // NUL-terminated
    std::vector<const char*> values;
    for (const auto& p : copies) values.push_back(p.c_str());
    return PgResult(PQexecPrepared(c_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
  }

  PgResult exec(const char* sql) { return PgResult(PQexec(c_, sql)); }

  // Prepares every statement; after a connect or a reset.
  Status prepare() {
    // Prepared statements belong to one session, so a new or reset connection must prepare them
    // all again.
    for (const auto& p : kStatements) {
      PgResult r(PQprepare(c_, p.name, p.sql, 0, nullptr));
      if (!r.ok()) return error(std::string("cannot prepare ") + p.name);
    }
    return {};
  }

  // A connection the server dropped (restart, fail-over) is opened again.
  Status ensureOpen() {
    if (PQstatus(c_) == CONNECTION_OK) return {};
    // PQreset reconnects with the connection's original parameters. The statements are then
    // prepared again, since the new session has none.
    PQreset(c_);
    if (PQstatus(c_) != CONNECTION_OK) return error("cannot reach the database");
    return prepare();
  }

 private:
  PGconn* c_;
};

class PostgresStore final : public VoteStore {
 public:
  Status openAt(const std::string& conninfo, int connections) {
    conninfo_ = conninfo;
    capacity_ = connections < 1 ? 1 : connections;
    // The first connection migrates the schema before it prepares the statements, because the
    // statements name tables and columns of the latest version (ballots, client, sources). It then
    // becomes the first idle connection, counted in opened_.
    auto first = connect();
    if (!first) return first.error();
    if (auto st = migrate(**first); !st) return st;
    if (auto st = (*first)->prepare(); !st) return st;
    idle_.push_back(std::move(*first));
    opened_ = 1;
    return {};
  }

  Status record(const NewReport& r, const ReportLimits& limits) override {
    auto lease = take();
    if (!lease) return lease.error();
    Connection& c = **lease;
    // A received time of 0 means "now", in seconds since the epoch.
    const std::int64_t now = r.received ? r.received : static_cast<std::int64_t>(std::time(nullptr));
    const std::string spam = r.spam ? "1" : "0", received = std::to_string(now);
    const std::string sources = textArray(r.sources);
    Status st;
    // Limits apply only when there is a member limit, or an address limit together with a known
    // client address. Otherwise the single "record" statement runs alone. Its CTEs write the
    // report, its votes and the ballots as one statement. DISTINCT is needed because PostgreSQL
    // refuses an ON CONFLICT DO UPDATE that touches one row twice, which a source listed twice
    // would cause.
    const bool limited = limits.perMember > 0 || (limits.perAddress > 0 && !r.client.empty());
    if (!limited) {
      PgResult done = c.run("record", {r.member, spam, r.recipient, received, r.client, sources});
      if (!done.ok()) st = c.error("cannot record the report");
    } else {
      st = recordLimited(c, r, limits, now, {spam, received, sources});
    }
    // The connection goes back to the pool on success and on failure alike.
    give(std::move(*lease));
    return st;
  }

  Result<bool> isSpam(const std::vector<std::string>& sources, int minMembers) override {
    // No sources can never be spam, so no connection is taken.
    if (sources.empty()) return false;
    auto lease = take();
    if (!lease) return lease.error();
    // A source is spam when its spam ballots number at least minMembers, are more than zero, and
    // are more than half of its ballots. With minMembers 2, two spam ballots and one other give 2
    // >= 2 and 4 > 3, so spam; two and two give 4 > 4, so not spam. One such source is enough, and
    // "t" is PostgreSQL's text for true.
    PgResult r = (*lease)->run("verdict", {textArray(sources), std::to_string(minMembers)});
    Result<bool> answer = r.ok() ? Result<bool>(std::string_view(PQgetvalue(r.get(), 0, 0)) == "t")
                                 : Result<bool>((*lease)->error("cannot read votes"));
    give(std::move(*lease));
    return answer;
  }

  Result<MemberCounts> counts(std::string_view member) override {
    auto lease = take();
    if (!lease) return lease.error();
    // spam is 0 or 1, so SUM(spam) counts spam reports and spam * sources adds up their sources. A
    // member with one spam report of 3 sources and one other report of 2 sources gets 1, 1, 3, 2.
    // COALESCE turns an unknown member's NULLs into zeros.
    PgResult r = (*lease)->run("counts", {member});
    Result<MemberCounts> answer = r.ok() ? Result<MemberCounts>(MemberCounts{r.integer(0, 0), r.integer(0, 1),
                                                                             r.integer(0, 2), r.integer(0, 3)})
                                         : Result<MemberCounts>((*lease)->error("cannot read reports"));
    give(std::move(*lease));
    return answer;
  }

  Result<std::int64_t> voteCount(std::string_view source) override { return count("voteCount", {source}); }
  Result<std::int64_t> reportCount() override { return count("reportCount", {}); }

  Result<int> schemaVersion() override {
    // The schema version is the single row of schema_version, read through count(), which requires
    // exactly one row.
    auto n = count("version", {});
    if (!n) return n.error();
    return static_cast<int>(*n);
  }

 private:
  using Lease = std::unique_ptr<Connection>;

  Result<Lease> connect() {
    PGconn* raw = PQconnectdb(conninfo_.c_str());
    // The connection is wrapped before its status is checked, so a connection that failed to open
    // is still closed by Connection's destructor.
    auto c = std::make_unique<Connection>(raw);
    if (!raw) return makeError(Error::Code::kUnavailable, "postgresql: out of memory");
    if (PQstatus(raw) != CONNECTION_OK) return c->error("postgresql");
    return c;
  }

  // A connection of the pool, opened when none is idle and fewer than the
  // capacity are out; otherwise waits for one to come back.
  Result<Lease> take() {
    std::unique_lock lock(mutex_);
    // Waits until a connection is idle or fewer than capacity_ exist. opened_ counts every
    // connection, whether leased or idle.
    returned_.wait(lock, [this] { return !idle_.empty() || opened_ < capacity_; });
    if (!idle_.empty()) {
      Lease c = std::move(idle_.back());
      idle_.pop_back();
      // The lock is released before any network work, so other threads can take and return
      // connections meanwhile.
      lock.unlock();
      if (auto st = c->ensureOpen(); !st) {
        // A connection that could not be reopened still goes back to the idle list and stays
        // counted, so the next take() tries ensureOpen on it again.
        give(std::move(c));
        return st.error();
      }
      return c;
    }
    // opened_ is raised before connecting, so threads that connect at the same time cannot pass
    // capacity_ together.
    ++opened_;
    lock.unlock();
    auto c = connect();
    Status st = c ? (*c)->prepare() : Status(c.error());
    if (!st) {
      std::lock_guard relock(mutex_);
      // A failed new connection frees its slot, and notify_one lets a waiting thread try to open
      // one.
      --opened_;
      returned_.notify_one();
      return st.error();
    }
    return std::move(*c);
  }

  void give(Lease c) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
    returned_.notify_one();
  }

  Result<std::int64_t> count(const char* statement, std::initializer_list<std::string_view> params) {
    auto lease = take();
    if (!lease) return lease.error();
    PgResult r = (*lease)->run(statement, params);
    // Exactly one result row is required; anything else is reported as an error.
    Result<std::int64_t> answer = r.ok() && PQntuples(r.get()) == 1 ? Result<std::int64_t>(r.integer())
                                                                     : Result<std::int64_t>((*lease)->error("cannot count"));
    give(std::move(*lease));
    return answer;
  }

  // Parameters already in their text form, made once in record().
  struct Encoded {
    std::string spam, received, sources;
  };

  // The limits are read and the report written in one transaction that
  // holds an advisory lock per member and per address, so two instances
  // cannot both let the last allowed report through.
  Status recordLimited(Connection& c, const NewReport& r, const ReportLimits& limits, std::int64_t now,
                       const Encoded& e) {
    // Locks, counts and insert run in one transaction. pg_advisory_xact_lock holds each lock until
    // COMMIT or ROLLBACK, so a second instance waits until this report is written before it
    // counts.
    if (PgResult begin = c.exec("BEGIN"); !begin.ok()) return c.error("cannot record the report");
    // Rolls back before returning, so the connection goes back to the pool with no transaction
    // open. The rollback's own result is not checked.
    auto fail = [&c](Error err) {
      PgResult rollback = c.exec("ROLLBACK");
      return Status(std::move(err));
    };
    // Only reports received strictly after `since` are counted. With now 10000 and a window of
    // 3600, since is 6400, and a report received at 6400 no longer counts.
    const std::string since = std::to_string(now - limits.windowSeconds);
    struct {
      bool applies;
      std::string key;
      const char* statement;
      std::string_view value;
      std::int64_t limit;
      const char* what;
    } checks[] = {
        {limits.perMember > 0, "m:" + std::string(r.member), "recentByMember", r.member, limits.perMember, "member"},
        {limits.perAddress > 0 && !r.client.empty(), "c:" + std::string(r.client), "recentByClient", r.client,
         limits.perAddress, "address"},
    };
    for (const auto& check : checks) {
      if (!check.applies) continue;
      if (PgResult lock = c.run("lockKey", {check.key}); !lock.ok()) return fail(c.error("cannot lock"));
      PgResult n = c.run(check.statement, {check.value, since});
      if (!n.ok()) return fail(c.error("cannot count reports"));
      // The check uses >=: with a limit of 100 and 100 reports already in the window, the 101st is
      // refused with kBusy.
      if (n.integer() >= check.limit) {
        return fail(makeError(Error::Code::kBusy, "too many reports from this " + std::string(check.what)));
      }
    }
    PgResult done = c.run("record", {r.member, e.spam, r.recipient, e.received, r.client, e.sources});
    if (!done.ok()) return fail(c.error("cannot record the report"));
    if (PgResult commit = c.exec("COMMIT"); !commit.ok()) return c.error("cannot record the report");
    return {};
  }

  // Brings the schema to kSchemaVersion in one transaction under an
  // advisory lock.
  Status migrate(Connection& c) {
    auto fail = [&c](std::string_view what) {
      Error e = c.error(what);
      PgResult rollback = c.exec("ROLLBACK");
      return Status(std::move(e));
    };
    // Keeps PostgreSQL's notices, such as the one for CREATE TABLE IF NOT EXISTS on an existing
    // table, out of the client.
    PgResult quiet = c.exec("SET client_min_messages = warning");
    if (PgResult begin = c.exec("BEGIN"); !begin.ok()) return c.error("migration");
    // The lock is taken before the version is read. A second instance starting at the same time
    // waits until the first commits, then reads the new version and runs no step.
    if (PgResult lock = c.exec(kMigrationLock); !lock.ok()) return fail("migration");
    PgResult table = c.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
    if (!table.ok()) return fail("migration");
    PgResult current = c.exec("SELECT version FROM schema_version");
    if (!current.ok()) return fail("migration");
    int version = 0;
    if (PQntuples(current.get()) == 0) {
      // A fresh database starts at version 0, so every step runs.
      if (PgResult row = c.exec("INSERT INTO schema_version VALUES(0)"); !row.ok()) return fail("migration");
    } else {
      version = static_cast<int>(current.integer());
    }
    // A schema newer than this program knows is refused, with nothing changed.
    if (version > kSchemaVersion) {
      PgResult rollback = c.exec("ROLLBACK");
      return makeError(Error::Code::kUnavailable,
                       "schema version " + std::to_string(version) + " is newer than this program's");
    }
    // Every step and its version update run in the one transaction, so a failed step rolls back
    // all of them and leaves the schema as it was. A database at version 1 runs only version 2's
    // step and ends at 2.
    for (; version < kSchemaVersion; ++version) {
      if (PgResult step = c.exec(kMigrations[version]); !step.ok()) {
        return fail("migration to version " + std::to_string(version + 1));
      }
      std::string bump = "UPDATE schema_version SET version = " + std::to_string(version + 1);
      if (PgResult row = c.exec(bump.c_str()); !row.ok()) return fail("migration");
    }
    if (PgResult commit = c.exec("COMMIT"); !commit.ok()) return c.error("migration");
    return {};
  }

  std::string conninfo_;
  int capacity_ = 1;
  std::mutex mutex_;
  std::condition_variable returned_;
  // Both idle_ and opened_ are guarded by mutex_; returned_ is signalled whenever either changes
  // in a way that lets a waiting take() go on.
  std::vector<Lease> idle_;
  int opened_ = 0;
};

}  // namespace

Result<std::unique_ptr<VoteStore>> openPostgresStore(const std::string& conninfo, int connections) {
  // The store is returned only once its first connection is open, migrated and prepared.
  auto store = std::make_unique<PostgresStore>();
  if (auto st = store->openAt(conninfo, connections); !st) return st.error();
  return std::unique_ptr<VoteStore>(std::move(store));
}

}  // namespace ostrella::gateway
