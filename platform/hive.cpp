// The registry hive on SQLite.
//
// Schema: `keys` holds one row per key with its own name as first spelt and
// `fold`, the upper-cased full path, which is unique and gives Windows'
// enumeration order (Windows compares key names upper-cased). `vals` holds
// the values of a key, unique by upper-cased name; rowid order is the order
// values were first written. Names and data are BLOBs so that any bytes, NUL
// included, round-trip.
//
// Files: only SQLite opens and closes the hive's files once a connection
// exists (see hive.h). A missing file is created 0600 with O_EXCL, which
// gives a new file no connection of this process can have locked yet, and
// under a process-wide mutex that every connection's opening also takes.
#include "platform/hive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include "platform/ascii.h"

namespace ostrella {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  fold BLOB NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  fold BLOB NOT NULL,
  name BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, x'', x'');
)sql";

// Prepared statements, one set per connection.
enum Stmt {
  kFindKey,
  kInsertKey,
  kGetValue,
  kUpsertValue,
  kDeleteValue,
  kEnumKey,
  kListKeys,
  kListValues,
  kListKeyTree,
  kDeleteKeyValues,
  kDeleteKeyById,
  kBegin,
  kBeginImmediate,
  kCommit,
  kRollback,
  kStmtCount,
};

constexpr const char* kSql[kStmtCount] = {
    "SELECT id FROM keys WHERE fold = ?1",
    "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)",
    "SELECT v.type, v.data FROM vals v JOIN keys k ON v.key = k.id WHERE k.fold = ?1 AND v.fold = ?2",
    ("INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
     "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data"),
    "DELETE FROM vals WHERE key = (SELECT id FROM keys WHERE fold = ?1) AND fold = ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid",
    // Deepest first: every key comes after its descendants, whose folds
    // extend its own.
    "SELECT id FROM keys WHERE fold = ?1 OR (fold > ?2 AND fold < ?3) ORDER BY fold DESC",
    "DELETE FROM vals WHERE key = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

// The key path split into its non-empty segments.
std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  for (auto part : ascii::split(key, '\\'))
    if (!part.empty()) out.push_back(part);
  return out;
}

std::string foldPath(const std::vector<std::string_view>& segs, std::size_t count) {
  std::string fold;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) fold += '\\';
    fold += ascii::upper(segs[i]);
  }
  return fold;
}

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  // Returns the statement, reset and with its bindings cleared.
  sqlite3_stmt* stmt(Stmt which) {
    auto*& s = stmts_[which];
    if (!s) {
      if (sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return nullptr;
    } else {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
    return s;
  }

  bool readOnly = false;  // the file could not be opened for writing
  bool pooled = true;     // false: closed after each call (an unlocked reader)

 private:
  sqlite3* db_;
  sqlite3_stmt* stmts_[kStmtCount] = {};
};

// Resets a statement when the scope ends, so no read transaction is left open.
struct StmtGuard {
  sqlite3_stmt* s;
  ~StmtGuard() {
    if (s) sqlite3_reset(s);
  }
};

void bindBlob(sqlite3_stmt* s, int index, std::string_view bytes) {
  // A zero-length blob must still bind as a blob, not NULL.
  sqlite3_bind_blob64(s, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

std::string columnBytes(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Taken while a hive file is created and while any connection is opened, by
// every Hive of the process: a new file's creating descriptor is then closed
// before a connection could lock the file.
std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

// "file:" URI of a path, for the URI parameters of sqlite3_open_v2.
std::string fileUri(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (unsigned char ch : path.string()) {
    if (std::isalnum(ch) || std::strchr("/-._~", ch)) {
      uri += static_cast<char>(ch);
    } else {
      uri += '%';
      uri += "0123456789ABCDEF"[ch >> 4];
      uri += "0123456789ABCDEF"[ch & 15];
    }
  }
  return uri;
}

}  // namespace

std::string_view valueTypeName(ValueType type) {
  switch (type) {
    case ValueType::kSz: return "REG_SZ";
    case ValueType::kExpandSz: return "REG_EXPAND_SZ";
    case ValueType::kBinary: return "REG_BINARY";
    case ValueType::kDword: return "REG_DWORD";
  }
  return "REG_NONE";
}

std::optional<ValueType> parseValueTypeName(std::string_view name) {
  for (auto t : {ValueType::kSz, ValueType::kExpandSz, ValueType::kBinary, ValueType::kDword})
    if (ascii::equalsIgnoreCase(name, valueTypeName(t))) return t;
  return std::nullopt;
}

Value Value::dword(std::uint32_t v) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return Value{ValueType::kDword, std::move(bytes)};
}

std::string Value::asText() const {
  if (type != ValueType::kSz && type != ValueType::kExpandSz) return {};
  return data.substr(0, data.find('\0'));
}

std::optional<std::uint32_t> Value::asDword() const {
  if (type != ValueType::kDword || data.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  return v;
}

struct Hive::Impl {
  std::filesystem::path path;
  HiveOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
  bool schemaReady = false;  // guarded by mu

  // A change that found the hive locked, waiting for the next write.
  struct Kept {
    std::string key;
    std::string name;
    Change change;
  };
  std::mutex keptMu;
  std::deque<Kept> kept;  // guarded by keptMu

  // The connection of the transaction this thread is running, if any, so
  // that calls made inside it join it.
  static thread_local Connection* current;
  static thread_local const Impl* currentOwner;

  Error sqlError(sqlite3* db, std::string_view what) const {
    const int code = db ? sqlite3_errcode(db) : SQLITE_CANTOPEN;
    auto c = (code == SQLITE_BUSY || code == SQLITE_LOCKED) ? Error::Code::kBusy : Error::Code::kFailed;
    return makeError(c, "hive " + path.string() + ": " + std::string(what) + ": " +
                            (db ? sqlite3_errmsg(db) : "cannot open"));
  }

  // Creates the folder (0700) and the file (0600) when missing; never opens
  // an existing file. Call with fileMutex() held.
  Status createFile() const {
    std::error_code ec;
    const auto dir = path.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return makeError("hive " + path.string() + ": cannot create its folder: " + ec.message());
      ::chmod(dir.c_str(), 0700);
    }
    // O_EXCL: only a file made just now is opened here; closing it cannot
    // drop a lock because no connection has opened it yet.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    const int err = errno;
    // An existing file (EEXIST, or EROFS/EACCES reported first) is opened by
    // SQLite, for reading when it cannot be written.
    if (err == EEXIST || ::access(path.c_str(), F_OK) == 0) return {};
    return makeError("hive " + path.string() + ": cannot create: " + std::strerror(err));
  }

  static bool hasSchema(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals')", -1, &s,
                           nullptr) != SQLITE_OK)
      return false;
    const bool both = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 2;
    sqlite3_finalize(s);
    return both;
  }

  // Returns whether a read works on the connection; sets `cannotShare` when
  // it failed because the write-ahead log's files can be neither found nor
  // made (a read-only folder while no writer has the hive open).
  static bool canRead(sqlite3* db, bool& cannotShare) {
    const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    const int ext = sqlite3_extended_errcode(db);
    cannotShare = rc != SQLITE_OK && (ext == SQLITE_READONLY_DIRECTORY || ext == SQLITE_READONLY_CANTINIT);
    return rc == SQLITE_OK;
  }

  Result<std::unique_ptr<Connection>> connect() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    sqlite3* db = nullptr;
    int rc;
    {
      std::lock_guard lock(fileMutex());
      if (auto st = createFile(); !st) return st.error();
      // Without SQLITE_OPEN_CREATE: the file exists now, and SQLite opens a
      // file it may not write for reading only.
      rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    auto conn = std::make_unique<Connection>(db);
    if (rc != SQLITE_OK) return sqlError(db, "cannot open");
    sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));
    conn->readOnly = sqlite3_db_readonly(db, "main") == 1;
    if (conn->readOnly) {
      bool cannotShare = false;
      if (!canRead(db, cannotShare) && cannotShare) {
        // No program has the hive open (its log is missing and cannot be
        // made here), so it is read without locks as an unchanging file; a
        // fresh connection for every call still sees a later change.
        // Attention: a read that overlaps its owner's next write may fail.
        conn.reset();
        {
          std::lock_guard lock(fileMutex());
          rc = sqlite3_open_v2((fileUri(path) + "?immutable=1").c_str(), &db,
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        }
        conn = std::make_unique<Connection>(db);
        if (rc != SQLITE_OK) return sqlError(db, "cannot open");
        conn->readOnly = true;
        conn->pooled = false;
      }
    } else {
      // WAL lets readers go on while another program writes; NORMAL sync
      // keeps every committed change across a program crash.
      for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlError(db, "cannot open");
      }
    }
    if (sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) != SQLITE_OK)
      return sqlError(db, "cannot open");
    std::lock_guard lock(mu);
    if (!schemaReady) {
      // Only a new hive needs the schema written; looking first keeps a
      // reader from waiting on another program's write lock.
      if (!hasSchema(db)) {
        if (conn->readOnly) return makeError("hive " + path.string() + ": holds no keys and cannot be written");
        if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlError(db, "cannot set up");
      }
      schemaReady = true;
    }
    return conn;
  }

  void release(std::unique_ptr<Connection> c) {
    if (!c->pooled) return;
    std::lock_guard lock(mu);
    if (idle.size() < 8) idle.push_back(std::move(c));
  }

  void keep(Kept k) {
    std::lock_guard lock(keptMu);
    kept.push_back(std::move(k));
  }

  bool hasKept() {
    std::lock_guard lock(keptMu);
    return !kept.empty();
  }

  // Applies the kept changes inside the write transaction of `c`. They leave
  // the queue only when that transaction commits (see run).
  Status applyKept(Connection& c, std::deque<Kept>& taken) {
    {
      std::lock_guard lock(keptMu);
      taken.swap(kept);
    }
    for (const auto& k : taken) {
      auto old = getValue(c, k.key, k.name);
      if (!old) return old.error();
      if (auto next = k.change(*old)) {
        if (auto st = setValue(c, k.key, k.name, *next); !st) return st;
      }
    }
    return {};
  }

  // Returns changes taken by a transaction that did not commit to the front
  // of the queue, ahead of any kept meanwhile.
  void restoreKept(std::deque<Kept>& taken) {
    if (taken.empty()) return;
    std::lock_guard lock(keptMu);
    kept.insert(kept.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    taken.clear();
  }

  // Runs `fn(conn)` as one transaction (a write transaction when `write`),
  // or inside the transaction this thread already holds.
  template <class T, class Fn>
  Result<T> run(bool write, Fn&& fn) {
    if (current && currentOwner == this) return fn(*current);
    auto c = connect();
    if (!c) return c.error();
    Connection& conn = **c;
    auto exec = [&](Stmt s) {
      auto* st = conn.stmt(s);
      if (!st) return false;
      const bool done = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
      return done;
    };
    if (!exec(write ? kBeginImmediate : kBegin)) {
      auto err = sqlError(conn.db(), "cannot begin");
      // A BEGIN IMMEDIATE that found the hive busy can leave a deferred
      // transaction open, which would pin this connection to an old snapshot.
      if (!sqlite3_get_autocommit(conn.db())) exec(kRollback);
      release(std::move(*c));
      return err;
    }
    current = &conn;
    currentOwner = this;
    std::deque<Kept> taken;
    Result<T> r = [&]() -> Result<T> {
      // Kept changes go first, in the same transaction as this write.
      if (write) {
        if (auto st = applyKept(conn, taken); !st) return st.error();
      }
      return fn(conn);
    }();
    current = nullptr;
    currentOwner = nullptr;
    if (r.ok() && !exec(kCommit)) r = sqlError(conn.db(), "cannot commit");
    if (!r.ok() && !sqlite3_get_autocommit(conn.db())) exec(kRollback);
    if (!r.ok()) restoreKept(taken);
    release(std::move(*c));
    return r;
  }

  // Returns the id of the key, or nullopt when it is missing.
  Result<std::optional<sqlite3_int64>> findKey(Connection& c, std::string_view fold) {
    auto* s = c.stmt(kFindKey);
    if (!s) return sqlError(c.db(), "cannot prepare");
    StmtGuard g{s};
    bindBlob(s, 1, fold);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return std::optional<sqlite3_int64>(sqlite3_column_int64(s, 0));
    if (rc == SQLITE_DONE) return std::optional<sqlite3_int64>();
    return sqlError(c.db(), "cannot read");
  }

  // Returns the id of the key, creating it and its missing parents.
  Result<sqlite3_int64> ensureKey(Connection& c, std::string_view key) {
    const auto segs = segments(key);
    // The fold of the first n segments is a prefix of the whole fold, so no
    // level needs a string of its own: deep keys cost no quadratic copying.
    const std::string fold = foldPath(segs, segs.size());
    std::vector<std::size_t> ends;
    for (std::size_t i = 0, end = 0; i < segs.size(); ++i) {
      end += (i ? 1 : 0) + segs[i].size();
      ends.push_back(end);
    }
    auto prefix = [&](std::size_t n) { return std::string_view(fold).substr(0, n ? ends[n - 1] : 0); };
    // The deepest existing ancestor, looked for from the bottom: a key added
    // under an existing parent (an import, key after key) costs two look-ups.
    std::size_t have = segs.size();
    sqlite3_int64 parent = 1;
    for (; have > 0; --have) {
      auto id = findKey(c, prefix(have));
      if (!id) return id.error();
      if (*id) {
        parent = **id;
        break;
      }
    }
    for (std::size_t i = have; i < segs.size(); ++i) {
      auto* s = c.stmt(kInsertKey);
      if (!s) return sqlError(c.db(), "cannot prepare");
      StmtGuard g{s};
      sqlite3_bind_int64(s, 1, parent);
      bindBlob(s, 2, segs[i]);
      bindBlob(s, 3, prefix(i + 1));
      if (sqlite3_step(s) != SQLITE_DONE) return sqlError(c.db(), "cannot write");
      parent = sqlite3_last_insert_rowid(c.db());
    }
    return parent;
  }

  Result<std::optional<Value>> getValue(Connection& c, std::string_view key, std::string_view name) {
    auto* s = c.stmt(kGetValue);
    if (!s) return sqlError(c.db(), "cannot prepare");
    StmtGuard g{s};
    const auto segs = segments(key);
    bindBlob(s, 1, foldPath(segs, segs.size()));
    bindBlob(s, 2, ascii::upper(name));
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::optional<Value>();
    if (rc != SQLITE_ROW) return sqlError(c.db(), "cannot read");
    return std::optional<Value>(Value{static_cast<ValueType>(sqlite3_column_int(s, 0)), columnBytes(s, 1)});
  }

  Status setValue(Connection& c, std::string_view key, std::string_view name, const Value& v) {
    auto id = ensureKey(c, key);
    if (!id) return id.error();
    auto* s = c.stmt(kUpsertValue);
    if (!s) return sqlError(c.db(), "cannot prepare");
    StmtGuard g{s};
    sqlite3_bind_int64(s, 1, *id);
    bindBlob(s, 2, ascii::upper(name));
    bindBlob(s, 3, name);
    sqlite3_bind_int(s, 4, static_cast<int>(v.type));
    bindBlob(s, 5, v.data);
    if (sqlite3_step(s) != SQLITE_DONE) return sqlError(c.db(), "cannot write");
    return {};
  }
};

thread_local Connection* Hive::Impl::current = nullptr;
thread_local const Hive::Impl* Hive::Impl::currentOwner = nullptr;

Hive::Hive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Hive::~Hive() {
  // One attempt, so a program that ends soon after a busy moment loses
  // nothing once the lock is free.
  if (impl_->hasKept()) (void)impl_->run<bool>(true, [](Connection&) -> Result<bool> { return true; });
}

std::shared_ptr<Hive> Hive::open(const std::filesystem::path& path, const HiveOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = options;
  return std::shared_ptr<Hive>(new Hive(std::move(impl)));
}

std::filesystem::path Hive::defaultPath() {
  if (const char* p = std::getenv("OSTRELLA_HIVE"); p && *p) return p;
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".config";
  }
  return base / "ostrella" / "registry.db";
}

const std::filesystem::path& Hive::path() const { return impl_->path; }

Result<bool> Hive::keyExists(std::string_view key) {
  return impl_->run<bool>(false, [&](Connection& c) -> Result<bool> {
    const auto segs = segments(key);
    auto id = impl_->findKey(c, foldPath(segs, segs.size()));
    if (!id) return id.error();
    return id->has_value();
  });
}

Status Hive::createKey(std::string_view key) {
  auto r = impl_->run<sqlite3_int64>(true, [&](Connection& c) { return impl_->ensureKey(c, key); });
  if (!r) return r.error();
  return {};
}

Status Hive::deleteKey(std::string_view key) {
  auto r = impl_->run<bool>(true, [&](Connection& c) -> Result<bool> {
    const auto segs = segments(key);
    if (segs.empty()) return makeError(Error::Code::kInvalidArgument, "the root key cannot be deleted");
    const auto fold = foldPath(segs, segs.size());
    std::vector<sqlite3_int64> ids;
    {
      auto* s = c.stmt(kListKeyTree);
      if (!s) return impl_->sqlError(c.db(), "cannot prepare");
      StmtGuard g{s};
      // Descendants are exactly the folds between "KEY\" and "KEY]" ("]"
      // follows "\" in byte order).
      bindBlob(s, 1, fold);
      bindBlob(s, 2, fold + "\\");
      bindBlob(s, 3, fold + "]");
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
      if (rc != SQLITE_DONE) return impl_->sqlError(c.db(), "cannot read");
    }
    if (ids.empty()) return makeError(Error::Code::kNotFound, "key not found");
    // One key at a time, its values first and its subkeys already gone, so
    // the schema's ON DELETE CASCADE has nothing left to do: cascading down
    // a deep tree would stop at SQLite's trigger depth limit (1,000).
    for (auto id : ids) {
      for (Stmt which : {kDeleteKeyValues, kDeleteKeyById}) {
        auto* s = c.stmt(which);
        if (!s) return impl_->sqlError(c.db(), "cannot prepare");
        StmtGuard g{s};
        sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) != SQLITE_DONE) return impl_->sqlError(c.db(), "cannot delete");
      }
    }
    return true;
  });
  if (!r) return r.error();
  return {};
}

Result<std::optional<std::string>> Hive::enumKey(std::string_view key, std::uint32_t index) {
  return impl_->run<std::optional<std::string>>(false, [&](Connection& c) -> Result<std::optional<std::string>> {
    const auto segs = segments(key);
    auto id = impl_->findKey(c, foldPath(segs, segs.size()));
    if (!id) return id.error();
    if (!*id) return makeError(Error::Code::kNotFound, "key not found");
    auto* s = c.stmt(kEnumKey);
    if (!s) return impl_->sqlError(c.db(), "cannot prepare");
    StmtGuard g{s};
    sqlite3_bind_int64(s, 1, **id);
    sqlite3_bind_int64(s, 2, index);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return impl_->sqlError(c.db(), "cannot read");
    return std::optional<std::string>(columnBytes(s, 0));
  });
}

Result<std::vector<std::string>> Hive::subKeys(std::string_view key) {
  return impl_->run<std::vector<std::string>>(false, [&](Connection& c) -> Result<std::vector<std::string>> {
    const auto segs = segments(key);
    auto id = impl_->findKey(c, foldPath(segs, segs.size()));
    if (!id) return id.error();
    if (!*id) return makeError(Error::Code::kNotFound, "key not found");
    auto* s = c.stmt(kListKeys);
    if (!s) return impl_->sqlError(c.db(), "cannot prepare");
    StmtGuard g{s};
    sqlite3_bind_int64(s, 1, **id);
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) names.push_back(columnBytes(s, 0));
    if (rc != SQLITE_DONE) return impl_->sqlError(c.db(), "cannot read");
    return names;
  });
}

Result<std::optional<Value>> Hive::getValue(std::string_view key, std::string_view name) {
  // A lone SELECT is its own transaction; no BEGIN needed on the hot path.
  if (Impl::current && Impl::currentOwner == impl_.get()) return impl_->getValue(*Impl::current, key, name);
  auto c = impl_->connect();
  if (!c) return c.error();
  auto r = impl_->getValue(**c, key, name);
  impl_->release(std::move(*c));
  return r;
}

Status Hive::setValue(std::string_view key, std::string_view name, const Value& value) {
  auto r = impl_->run<bool>(true, [&](Connection& c) -> Result<bool> {
    if (auto st = impl_->setValue(c, key, name, value); !st) return st.error();
    return true;
  });
  if (!r) return r.error();
  return {};
}

Status Hive::deleteValue(std::string_view key, std::string_view name) {
  auto r = impl_->run<bool>(true, [&](Connection& c) -> Result<bool> {
    auto* s = c.stmt(kDeleteValue);
    if (!s) return impl_->sqlError(c.db(), "cannot prepare");
    StmtGuard g{s};
    const auto segs = segments(key);
    bindBlob(s, 1, foldPath(segs, segs.size()));
    bindBlob(s, 2, ascii::upper(name));
    if (sqlite3_step(s) != SQLITE_DONE) return impl_->sqlError(c.db(), "cannot delete");
    if (sqlite3_changes(c.db()) == 0) return makeError(Error::Code::kNotFound, "value not found");
    return true;
  });
  if (!r) return r.error();
  return {};
}

Result<std::vector<NamedValue>> Hive::values(std::string_view key) {
  return impl_->run<std::vector<NamedValue>>(false, [&](Connection& c) -> Result<std::vector<NamedValue>> {
    const auto segs = segments(key);
    auto id = impl_->findKey(c, foldPath(segs, segs.size()));
    if (!id) return id.error();
    if (!*id) return makeError(Error::Code::kNotFound, "key not found");
    auto* s = c.stmt(kListValues);
    if (!s) return impl_->sqlError(c.db(), "cannot prepare");
    StmtGuard g{s};
    sqlite3_bind_int64(s, 1, **id);
    std::vector<NamedValue> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
      out.push_back({columnBytes(s, 0), Value{static_cast<ValueType>(sqlite3_column_int(s, 1)), columnBytes(s, 2)}});
    if (rc != SQLITE_DONE) return impl_->sqlError(c.db(), "cannot read");
    return out;
  });
}

Result<std::optional<Value>> Hive::update(std::string_view key, std::string_view name, const Change& change,
                                          WhenBusy whenBusy) {
  // Inside a caller's transaction the change stands or falls with it.
  const bool joins = Impl::current && Impl::currentOwner == impl_.get();
  auto r = impl_->run<std::optional<Value>>(true, [&](Connection& c) -> Result<std::optional<Value>> {
    auto old = impl_->getValue(c, key, name);
    if (!old) return old.error();
    auto next = change(*old);
    if (!next) return *old;
    if (auto st = impl_->setValue(c, key, name, *next); !st) return st.error();
    return next;
  });
  if (!r && r.error().code == Error::Code::kBusy && whenBusy == WhenBusy::kKeep && !joins) {
    // The transaction rolled back, so nothing of the change is stored yet.
    impl_->keep({std::string(key), std::string(name), change});
    return makeError(Error::Code::kBusy, r.error().message + "; the change is kept for the next write");
  }
  return r;
}

Status Hive::transaction(const std::function<Status()>& body) { return runTransaction(true, body); }

Status Hive::snapshot(const std::function<Status()>& body) { return runTransaction(false, body); }

Status Hive::runTransaction(bool write, const std::function<Status()>& body) {
  auto r = impl_->run<bool>(write, [&](Connection&) -> Result<bool> {
    Status st = body();
    if (!st) return st.error();
    return true;
  });
  if (!r) return r.error();
  return {};
}

}  // namespace ostrella
