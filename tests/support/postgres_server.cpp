// PostgreSQL as the peer of tests.
#include "tests/support/postgres_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace ostrella::testing {

namespace fs = std::filesystem;

namespace {

// The uid and gid of nobody, the same number pop3_server.cpp uses.
constexpr unsigned kNobody = 65534;

// argv run as the server's user: nobody when we are root, else ourselves.
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  // Not root: the command runs as the current user, unchanged.
  if (::geteuid() != 0) return argv;
  // setpriv sets real and effective uid and gid to nobody and drops the supplementary groups
  // before running the command that follows "--".
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                      "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Mode 0700 keeps the folder private to its owner, which PostgreSQL expects of its data folder.
void makeOwnedDir(const fs::path& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
  if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0) {
    throw std::runtime_error("cannot chown " + path.string());
  }
}

}  // namespace

// Picks the highest numeric version folder that contains bin/postgres: with 15 and 16 installed it
// returns .../16/bin; a missing /usr/lib/postgresql only sets ec and gives an empty path.
fs::path postgresBinDir() {
  fs::path best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // atoi reads the leading number of the folder name and gives 0 for a name without one.
    int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && fs::exists(entry.path() / "bin/postgres")) {
      bestVersion = version;
      best = entry.path() / "bin";
    }
  }
  return best;
}

PostgresServer::PostgresServer() {
  bin_ = postgresBinDir();
  if (bin_.empty()) throw std::runtime_error("PostgreSQL is not installed (scripts/setup.sh)");
  // The server's user must reach its folders below ours.
  ::chmod(dir_.path().c_str(), 0711);
  data_ = dir_ / "data";
  socketDir_ = dir_ / "run";
  makeOwnedDir(data_);
  makeOwnedDir(socketDir_);
  // The cluster's superuser is "ostrella" and every local connection is trusted, so later commands
  // need no password.
  auto init = runCommand(asServerUser({(bin_ / "initdb").string(), "-D", data_.string(), "-U", "ostrella",
                                       "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"}),
                         {}, std::chrono::seconds(60));
  if (init.status != 0) throw std::runtime_error("initdb failed: " + init.out + init.err);
  // Unix socket only; durability is not what tests measure.
  const std::string serverOptions = "-k " + socketDir_.string() +
                                    " -c listen_addresses= -c fsync=off -c synchronous_commit=off"
                                    " -c full_page_writes=off -c max_connections=300";
  // pg_ctl waits up to 60 seconds for the server itself; the outer limit of 70 seconds lets that
  // wait end first.
  auto start = runCommand(asServerUser({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-l",
                                        (socketDir_ / "server.log").string(), "-o", serverOptions, "-w", "-t", "60",
                                        "start"}),
                          {}, std::chrono::seconds(70));
  if (start.status != 0) throw std::runtime_error("PostgreSQL did not start:\n" + logText());
  // Set only after a successful start, so the destructor stops only a server that came up.
  running_ = true;
}

PostgresServer::~PostgresServer() {
  if (running_) {
    (void)runCommand(asServerUser({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-m", "fast", "-w", "stop"}));
  }
}

std::string PostgresServer::uri(std::string_view database) const {
  return "postgresql:///" + std::string(database) + "?host=" + socketDir_.string() + "&user=ostrella";
}

std::string PostgresServer::createDatabase() {
  // Names run t1, t2, … per server; testStore() calls this under its mutex.
  std::string name = "t" + std::to_string(++databases_);
  auto made = runCommand({(bin_ / "createdb").string(), "-h", socketDir_.string(), "-U", "ostrella", name});
  if (made.status != 0) throw std::runtime_error("createdb failed: " + made.err);
  return uri(name);
}

std::string PostgresServer::psql(std::string_view database, std::string_view sql) const {
  // -X skips psqlrc, -A and -t give bare rows, and ON_ERROR_STOP makes a failing statement end
  // psql with a non-zero status.
  auto r = runCommand({(bin_ / "psql").string(), "-h", socketDir_.string(), "-U", "ostrella", "-d",
                       std::string(database), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", std::string(sql)});
  if (r.status != 0) throw std::runtime_error("psql failed: " + r.err);
  return r.out;
}

std::string PostgresServer::logText() const {
  std::ifstream in(socketDir_ / "server.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool testStoreIsPostgres() {
  const char* store = std::getenv("OSTRELLA_TEST_STORE");
  // Only the exact value "postgresql" counts; unset or any other value means SQLite.
  return store && std::string_view(store) == "postgresql";
}

std::string testStore() {
  if (!testStoreIsPostgres()) return ":memory:";
  static std::mutex mutex;
  // Made on the first call and kept until the process exits, when the static's destruction stops
  // the server; the lock keeps concurrent first calls from starting two servers.
  static std::unique_ptr<PostgresServer> shared;
  std::lock_guard lock(mutex);
  if (!shared) shared = std::make_unique<PostgresServer>();
  return shared->createDatabase();
}

}  // namespace ostrella::testing
