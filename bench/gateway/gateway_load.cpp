// gateway_load: a load generator for the reporting service, and the seeding
// of a large store to run it against.
//
//   gateway_load --seed DB [--votes 10000000] [--sources 1000000]
//       fills a new store (a SQLite file or a postgresql:// URI) with votes
//       from 100,000 members, ten per report, spread over the sources
//   gateway_load --url http://HOST:PORT [--clients 64] [--seconds 10]
//                [--operation isItemSpam|report] [--sources 1000000]
//       runs kept-alive clients (one connection each, one call at a time)
//       for the given time after a one-second warm-up, and prints the
//       answers per second and the latency percentiles
//
// The clients are asio connections on one thread, so 512 of them cost 512
// sockets, not 512 threads.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>

#include "common/gateway.h"
#include "common/soap_client.h"
#include "gateway/soap_service.h"
#include "gateway/vote_store.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Members are named m0 to m99999 both in the seeded reports and in their votes, so report row i
// and its votes share a member.
constexpr long kMembers = 100000;
// Each report carries this many votes, so the default of 10,000,000 votes makes 1,000,000 reports.
constexpr long kVotesPerReport = 10;

// Filled from command-line pairs in main; seed selects seeding, otherwise url selects the load
// run, and the other fields only tune one of the two.
struct Options {
  std::string seed, url, operation = "isItemSpam";
  long votes = 10'000'000, sources = 1'000'000;
  int clients = 64;
  double seconds = 10;
};

// Gives the same names the seeding SQL builds with 's' || n || '.example', so picks in
// 0..sources-1 name sources that exist in a seeded store, e.g. 42 gives "s42.example".
std::string source(long i) { return "s" + std::to_string(i) + ".example"; }

// The SQL that fills the tables: reports r = 1..R of member r % kMembers
// (one in ten not spam), each with kVotesPerReport votes on sources spread
// by a multiplicative step; ballots are each member's latest vote.
std::string seedSql(bool postgres, long votes, long sources) {
  // Numbers are spliced into the SQL as text; nothing in it is bound.
  const std::string s = std::to_string(sources), m = std::to_string(kMembers), per = std::to_string(kVotesPerReport);
  // With the default 10,000,000 votes, rows run 0..999,999 for reports and 0..9,999,999 for votes.
  const std::string lastReport = std::to_string(votes / kVotesPerReport - 1), lastVote = std::to_string(votes - 1);
  // 0..last as rows of n(i): generate_series, or a recursive CTE in SQLite.
  auto with = [&](const std::string& last) {
    // SQLite has no generate_series here, so a recursive CTE counts i from 0 to last and is
    // prefixed to the INSERT it feeds.
    return postgres ? std::string()
                    : "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + last + ") ";
  };
  auto from = [&](const std::string& last) {
    return postgres ? "generate_series(0::bigint, " + last + ") AS n(i)" : std::string("n");
  };
  std::string sql;
  // Row i becomes report i + 1 of member i % 100000, with spam 0 when i % 10 is 0.
  sql += with(lastReport) + "INSERT INTO reports(id, member, spam, recipient, received, client, sources) " +
         "SELECT i + 1, 'm' || (i % " + m + "), CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END, 'r', 0, '', " + per +
         " FROM " + from(lastReport) + ";\n";
  // Vote row i belongs to report i / 10 + 1 and copies that report's member and spam flag, so the
  // votes agree with their report; its source is (i * 7919) % sources, e.g. i = 3 gives
  // s23757.example with a million sources.
  sql += with(lastVote) + "INSERT INTO votes(source, member, spam, report) " +
         "SELECT 's' || ((i * 7919) % " + s + ") || '.example', 'm' || ((i / " + per + ") % " + m + "), " +
         "CASE WHEN (i / " + per + ") % 10 = 0 THEN 0 ELSE 1 END, i / " + per + " + 1 FROM " + from(lastVote) + ";\n";
  // One ballot per source and member pair, whose spam is 0 if any of that pair's votes is 0.
  sql += std::string("INSERT INTO ballots(source, member, spam) SELECT source, member, MIN(spam) FROM votes ") +
         (postgres ? "" : "WHERE true ") + "GROUP BY source, member;\n";
  return sql;
}

int seed(const Options& o) {
  // The store's own opening makes the schema at the current version.
  auto store = ostrella::gateway::VoteStore::open(o.seed);
  if (!store) {
    std::cerr << "gateway_load: " << store.error().message << "\n";
    return 1;
  }
  // A failed count reads as 1, so seeding refuses both a store that holds reports and one it
  // cannot count.
  if ((*store)->reportCount().valueOr(1) != 0) {
    std::cerr << "gateway_load: " << o.seed << " is not empty\n";
    return 1;
  }
  // Drops the store object; the rows go in through a connection opened below for the same
  // database.
  store->reset();
  const bool postgres = o.seed.rfind("postgres", 0) == 0;
  auto started = Clock::now();
  // Indexes are made after the rows: cheaper than keeping them on the way.
  const std::string dropIndexes =
      "DROP INDEX votes_by_source; DROP INDEX reports_by_member; DROP INDEX reports_by_client;\n";
  const std::string makeIndexes =
      "CREATE INDEX votes_by_source ON votes(source); CREATE INDEX reports_by_member ON reports(member, received);"
      " CREATE INDEX reports_by_client ON reports(client, received);\n";
  // The drop, the inserts and the index rebuild share one transaction, so a failure leaves no
  // half-seeded tables.
  if (postgres) {
    PGconn* c = PQconnectdb(o.seed.c_str());
    // The reports were numbered here: the sequence continues after them.
    const std::string sql = "SET synchronous_commit = off; SET maintenance_work_mem = '512MB'; BEGIN; " +
                            dropIndexes + seedSql(true, o.votes, o.sources) + makeIndexes +
                            "SELECT setval('reports_id_seq', (SELECT MAX(id) FROM reports)); COMMIT;";
    bool ok = true;
    // VACUUM runs outside a transaction, so one statement at a time.
    for (const char* step : {sql.c_str(), "VACUUM ANALYZE reports", "VACUUM ANALYZE votes", "VACUUM ANALYZE ballots"}) {
      PGresult* r = PQexec(c, step);
      auto status = PQresultStatus(r);
      PQclear(r);
      // Commands report COMMAND_OK and queries TUPLES_OK; either counts as success.
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::cerr << "gateway_load: " << PQerrorMessage(c);
        ok = false;
        break;
      }
    }
    PQfinish(c);
    if (!ok) return 1;
  } else {
    sqlite3* db = nullptr;
    sqlite3_open(o.seed.c_str(), &db);
    // A negative cache_size is in KiB, about a gigabyte here; synchronous off skips syncing the
    // file during the bulk insert.
    std::string sql = "PRAGMA synchronous = OFF; PRAGMA cache_size = -1000000; PRAGMA temp_store = MEMORY; BEGIN;" +
                      dropIndexes + seedSql(false, o.votes, o.sources) + makeIndexes + "COMMIT; ANALYZE;";
    char* error = nullptr;
    // sqlite3_exec runs the statements in order and stops at the first failing one, leaving its
    // message in error for sqlite3_free.
    bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) std::cerr << "gateway_load: " << (error ? error : "seeding failed") << "\n";
    sqlite3_free(error);
    sqlite3_close(db);
    if (!ok) return 1;
  }
  std::printf("seeded %ld votes over %ld sources in %.0f s\n", o.votes, o.sources,
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

// One kept-alive client: a call, its answer, the next call.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // The references point at load's locals; every handler runs inside load's single io.run call, so
  // all clients update them from one thread.
  Client(asio::io_context& io, const tcp::endpoint& to, const Options& o, int id, std::vector<double>& latencies,
         long& errors, const Clock::time_point& measureFrom, const bool& stopping)
      : socket_(io), to_(to), o_(o), id_(id), random_(static_cast<unsigned>(id) * 7919u + 1),
        latencies_(latencies), errors_(errors), measureFrom_(measureFrom), stopping_(stopping) {}

  void start() {
    // Each handler holds a shared_ptr to the client, which keeps it alive while an operation is
    // pending; a failed connect counts one error and the client ends there.
    socket_.async_connect(to_, [self = shared_from_this()](asio::error_code ec) {
      if (ec) {
        ++self->errors_;
        return;
      }
      self->socket_.set_option(tcp::no_delay(true));
      self->send();
    });
  }

 private:
  std::string body() {
    using ostrella::soap::Operation;
    // Source indexes are uniform over 0..sources-1, drawn from a generator seeded per client as id
    // * 7919 + 1, so runs repeat.
    std::uniform_int_distribution<long> pick(0, o_.sources - 1);
    Operation op;
    op.elementNamespace = ostrella::gateway::kServiceNamespace;
    std::vector<std::string> args;
    if (o_.operation == "report") {
      op.name = op.requestElement = "reportSpamByMemberID";
      op.parameters = {"recipient", "reportText"};
      std::string domains;
      for (int i = 0; i < 3; ++i) domains += "http://www." + source(pick(random_)) + "/ ";
      // The member name load<id>-<n> is new for every report, so each report comes from a member
      // the store has not seen.
      args = {"me@example.org",
              ostrella::reportText("Received: from x ([81.2.69." + std::to_string(pick(random_) % 250) + "])\r\n",
                                   "load" + std::to_string(id_) + "-" + std::to_string(++sent_), domains + "\r\n")};
    } else {
      op.name = op.requestElement = "isItemSpam";
      op.parameters = {"queryList"};
      // Two header addresses and two random sources plus a fixed domain, each list closed by an
      // empty entry.
      args = {ostrella::queryList({"81.2.69." + std::to_string(pick(random_) % 250), "5.9.10.11", ""},
                                  {source(pick(random_)), source(pick(random_)), "example.net", ""})};
    }
    // If the request cannot be built, the call goes out with an empty body.
    return ostrella::soap::buildRequest(op, args).valueOr("");
  }

  void send() {
    if (stopping_) return;
    std::string b = body();
    // out_ is a member because the buffer must outlive the asynchronous write.
    out_ = "POST /gateway/optoutnotifier.asmx HTTP/1.1\r\nHost: load\r\nContent-Type: text/xml; charset=utf-8\r\n"
           "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    // Latency is timed from just before the write to the handling of the full answer.
    sentAt_ = Clock::now();
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->readHead();
    });
  }

  void readHead() {
    // The read may pull bytes past the blank line into in_; headEnd is the offset just after it.
    asio::async_read_until(socket_, asio::dynamic_buffer(in_), "\r\n\r\n",
                           [self = shared_from_this()](asio::error_code ec, std::size_t headEnd) {
                             if (ec) return self->fail();
                             self->readBody(headEnd);
                           });
  }

  void readBody(std::size_t headEnd) {
    std::string_view head(in_.data(), headEnd);
    auto at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) at = head.find("\r\ncontent-length: ");
    std::size_t length = 0;
    if (at == std::string_view::npos) return fail();
    // 18 is the length of the searched "\r\nContent-Length: ", so parsing starts at the digits.
    std::from_chars(head.data() + at + 18, head.data() + head.size(), length);
    const bool ok = head.substr(0, 12) == "HTTP/1.1 200";
    const std::size_t total = headEnd + length;
    auto have = in_.size();
    auto finish = [self = shared_from_this(), total, ok](asio::error_code ec, std::size_t) {
      if (ec) return self->fail();
      std::string answer = self->in_.substr(0, total);
      // Only this answer is removed; any bytes after it stay for the next one.
      self->in_.erase(0, total);
      self->done(ok, answer);
    };
    // Example: headEnd 120 and length 400 give total 520; with 300 bytes buffered, 220 more are
    // read.
    if (have >= total) return finish({}, 0);
    asio::async_read(socket_, asio::dynamic_buffer(in_), asio::transfer_exactly(total - have), finish);
  }

  void done(bool ok, std::string_view answer) {
    auto now = Clock::now();
    // Shared by all clients, so only the first failed answer of the run is printed.
    static bool told = false;
    if (!ok && !told) {
      told = true;
      std::cerr << "gateway_load: first failed answer: " << answer.substr(0, 600) << "\n";
    }
    // Failures count at any time, but only successes sent after the warm-up and handled before the
    // stop become latencies.
    if (!ok) ++errors_;
    else if (sentAt_ >= measureFrom_ && !stopping_)
      latencies_.push_back(std::chrono::duration<double, std::micro>(now - sentAt_).count());
    send();
  }

  void fail() {
    ++errors_;
    asio::error_code ignored;
    socket_.close(ignored);
    if (stopping_) return;
    // The closed socket is replaced by a fresh one on the same executor and the buffer emptied
    // before reconnecting.
    socket_ = tcp::socket(socket_.get_executor());
    in_.clear();
    start();
  }

  tcp::socket socket_;
  tcp::endpoint to_;
  const Options& o_;
  int id_;
  std::mt19937_64 random_;
  std::vector<double>& latencies_;
  long& errors_;
  const Clock::time_point& measureFrom_;
  const bool& stopping_;
  std::string out_, in_;
  Clock::time_point sentAt_;
  long sent_ = 0;
};

int load(const Options& o) {
  // http://HOST:PORT
  std::string rest = o.url.substr(o.url.find("//") + 2);
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  asio::io_context io;
  tcp::endpoint to(asio::ip::make_address(rest.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(rest.substr(colon + 1))));
  std::vector<double> latencies;
  long errors = 0;
  bool stopping = false;
  // The first second is warm-up: calls sent before measureFrom are not timed.
  Clock::time_point measureFrom = Clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < o.clients; ++i) {
    std::make_shared<Client>(io, to, o, i, latencies, errors, measureFrom, stopping)->start();
  }
  asio::steady_timer end(io, measureFrom + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(o.seconds)));
  end.async_wait([&](asio::error_code) {
    // The flag is set before stopping, so no client sends or reconnects after it.
    stopping = true;
    io.stop();
  });
  io.run();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    // The index is floor(p * n) capped at n - 1: with 1000 latencies p99 is element 990 and p50
    // element 500.
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  // Answers per second counts only timed successful answers; latencies are in microseconds, hence
  // the division by 1000.
  std::printf("%s clients=%d answers/s=%.0f p50=%.2fms p99=%.2fms errors=%ld\n", o.operation.c_str(), o.clients,
              static_cast<double>(latencies.size()) / o.seconds, pct(0.50) / 1000, pct(0.99) / 1000, errors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read in pairs, so a trailing option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--seed") o.seed = v;
    else if (a == "--url") o.url = v;
    else if (a == "--operation") o.operation = v;
    else if (a == "--votes") o.votes = std::stol(v);
    else if (a == "--sources") o.sources = std::stol(v);
    else if (a == "--clients") o.clients = std::stoi(v);
    else if (a == "--seconds") o.seconds = std::stod(v);
    else {
      std::cerr << "gateway_load: unknown option " << a << "\n";
      return 2;
    }
  }
  // --seed wins over --url when both are given.
  if (!o.seed.empty()) return seed(o);
  if (o.url.empty() || (o.operation != "isItemSpam" && o.operation != "report")) {
    std::cerr << "usage: gateway_load --seed DB [--votes N] [--sources N]\n"
                 "       gateway_load --url http://HOST:PORT [--clients N] [--seconds S] [--operation isItemSpam|report]\n";
    return 2;
  }
  return load(o);
}
