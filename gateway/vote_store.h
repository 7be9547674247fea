// The reference gateway's store: members' spam and not-spam reports and
// their votes per source (an IP address or a domain). Two backends behind
// one interface: SQLite for one machine and tests, PostgreSQL for several
// service instances sharing one database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::gateway {

// One member's report counts, for the statistics page.
struct MemberCounts {
  std::int64_t spamReports = 0;
  std::int64_t hamReports = 0;
  std::int64_t spamVotes = 0;
  std::int64_t hamVotes = 0;
};

// How many reports one member identifier and one client address may send
// within `windowSeconds`; 0 means no limit.
struct ReportLimits {
  std::int64_t perMember = 0;
  std::int64_t perAddress = 0;
  std::int64_t windowSeconds = 3600;
};

// One report as the service received it.
struct NewReport {
  std::string_view member;
  bool spam = true;
  std::string_view recipient;  // kept with a spam report
  std::string_view client;     // the sender's address; "" when unknown (never limited)
  std::vector<std::string> sources;
  std::int64_t received = 0;  // seconds since the epoch; 0 for now
};

// The schema version that open() brings every store to.
inline constexpr int kSchemaVersion = 2;

// Thread-safe.
class VoteStore {
 public:
  // Opens (creating or migrating) the store at `where`: a
  // "postgresql://..." or "postgres://..." URI for PostgreSQL (libpq's
  // connection URI, e.g. postgresql:///votes?host=/run/postgresql), else a
  // SQLite file (":memory:" for a private one). `connections` bounds the
  // PostgreSQL connections held open at once.
  static Result<std::unique_ptr<VoteStore>> open(const std::string& where, int connections = 8);
  virtual ~VoteStore() = default;
  VoteStore(const VoteStore&) = delete;
  VoteStore& operator=(const VoteStore&) = delete;

  // Records the report and one vote per source, in one transaction, when
  // the member and the address are within `limits`; otherwise records
  // nothing and fails with Error::Code::kBusy. Each member holds one
  // ballot per source, its latest vote: reporting a source again changes
  // nothing of its weight.
  virtual Status record(const NewReport& report, const ReportLimits& limits) = 0;
  // record() without limits, for a spam report.
  Status recordSpam(std::string_view member, std::string_view recipient, const std::vector<std::string>& sources);
  // record() without limits, for a not-spam report.
  Status recordHam(std::string_view member, const std::vector<std::string>& sources);

  // Whether any of `sources` has spam ballots from at least `minMembers`
  // members and more spam than not-spam ballots (one per member).
  virtual Result<bool> isSpam(const std::vector<std::string>& sources, int minMembers) = 0;

  // The member's reports and the votes they carried.
  virtual Result<MemberCounts> counts(std::string_view member) = 0;
  // The number of votes stored for `source` (spam and not-spam, every report).
  virtual Result<std::int64_t> voteCount(std::string_view source) = 0;
  // The number of reports stored.
  virtual Result<std::int64_t> reportCount() = 0;
  // The schema version the store is at.
  virtual Result<int> schemaVersion() = 0;

 protected:
  VoteStore() = default;
};

// The SQLite backend at `path` (":memory:" for a private store).
Result<std::unique_ptr<VoteStore>> openSqliteStore(const std::string& path);
// The PostgreSQL backend at libpq connection string `conninfo`, with at
// most `connections` connections.
Result<std::unique_ptr<VoteStore>> openPostgresStore(const std::string& conninfo, int connections);

}  // namespace ostrella::gateway
