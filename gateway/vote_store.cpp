// The store's backend chosen by the form of its address.
#include "gateway/vote_store.h"

namespace ostrella::gateway {

Result<std::unique_ptr<VoteStore>> VoteStore::open(const std::string& where, int connections) {
  if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0) {
    return openPostgresStore(where, connections);
  }
  return openSqliteStore(where);
}

Status VoteStore::recordSpam(std::string_view member, std::string_view recipient,
                             const std::vector<std::string>& sources) {
  // received 0 means now, and empty limits refuse nothing.
  return record({.member = member, .spam = true, .recipient = recipient, .client = "", .sources = sources, .received = 0},
                {});
}

// The recipient is stored empty.
Status VoteStore::recordHam(std::string_view member, const std::vector<std::string>& sources) {
  return record({.member = member, .spam = false, .recipient = "", .client = "", .sources = sources, .received = 0},
                {});
}

}  // namespace ostrella::gateway
