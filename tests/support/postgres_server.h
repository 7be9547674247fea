// A real PostgreSQL server for tests: Debian's binaries, a cluster made by
// initdb in a private folder, reached over a Unix socket only (no TCP, no
// system service). As root the server runs as nobody, since PostgreSQL
// refuses to run as root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/test_env.h"

namespace ostrella::testing {

// The folder of the newest PostgreSQL server programs installed
// (/usr/lib/postgresql/<version>/bin); empty when none is.
std::filesystem::path postgresBinDir();

class PostgresServer {
 public:
  // Makes the cluster and starts the server (about a second); throws
  // std::runtime_error with the server's log when it does not come up.
  PostgresServer();
  // Stops the server (fast shutdown: connections are ended).
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The libpq URI of `database` as the superuser "ostrella".
  std::string uri(std::string_view database) const;
  // Creates a fresh, empty database and returns its URI.
  std::string createDatabase();
  // Runs `sql` with psql in `database`; its output (unaligned, tuples only),
  // or throws with psql's error.
  std::string psql(std::string_view database, std::string_view sql) const;
  const std::filesystem::path& socketDir() const { return socketDir_; }
  // The server's log so far.
  std::string logText() const;

 private:
  TempDir dir_;
  std::filesystem::path bin_, data_, socketDir_;
  int databases_ = 0;
  bool running_ = false;
};

// The store the test processes of this run use: ":memory:" (SQLite), or,
// when OSTRELLA_TEST_STORE=postgresql, a fresh database on a server shared
// by the process (started on first use).
std::string testStore();
// Whether OSTRELLA_TEST_STORE asks for PostgreSQL.
bool testStoreIsPostgres();

}  // namespace ostrella::testing
