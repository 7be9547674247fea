// The reference gateway's store: members' spam and not-spam votes per
// source (an IP address or a domain), in SQLite.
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

// Thread-safe: calls are serialised on one connection, so a ":memory:"
// store is shared by every request thread.
class VoteStore {
 public:
  // Opens (creating) the database at `path`; ":memory:" for a private one.
  static Result<std::unique_ptr<VoteStore>> open(const std::string& path);
  ~VoteStore();
  VoteStore(const VoteStore&) = delete;
  VoteStore& operator=(const VoteStore&) = delete;

  // Records one report of `member` and one vote per source, in one
  // transaction. `recipient` is kept with a spam report.
  Status recordSpam(std::string_view member, std::string_view recipient, const std::vector<std::string>& sources);
  Status recordHam(std::string_view member, const std::vector<std::string>& sources);

  // Whether any of `sources` has spam votes from at least `minMembers`
  // distinct members and more spam votes than not-spam votes.
  Result<bool> isSpam(const std::vector<std::string>& sources, int minMembers);

  Result<MemberCounts> counts(std::string_view member);
  // The number of votes stored for `source` (spam and not-spam).
  Result<std::int64_t> voteCount(std::string_view source);

 private:
  struct Impl;
  explicit VoteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrella::gateway
