// "Send and receive" for a POP3 account: log in, retrieve every message,
// hand each on, delete it from the server once it is safely stored, and
// QUIT (which makes the server carry out the deletions).
//
// Messages are deleted from the server after download, as mail programs of
// this kind do by default. A message is deleted only after it is stored
// (written and synced); when the connection breaks before QUIT the server
// keeps every message, so the next fetch may bring some again, but none is
// lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sim/express/express_accounts.h"
#include "sim/express/express_store.h"
#include "sim/express/mail_rules.h"

namespace ostrella::sim {

struct FetchOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // Each wait for the server's next bytes.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(60);
  // A longer message ends the fetch with an error (and stays on the server).
  std::size_t maxMessageBytes = std::size_t{256} << 20;
  KeyringLimits keyring;
};

struct Pop3Login {
  std::string host;
  std::uint32_t port = kDefaultPop3Port;
  std::string user;
  std::string password;
};

// Takes one retrieved message (bytes as the server holds them, dot-stuffing
// undone); an error stops the fetch and keeps that message on the server.
using Deliver = std::function<Status(std::string_view message)>;

// Logs in, hands every message to `deliver` in the server's order, deletes
// each one delivered, and QUITs. Returns how many were delivered. An error
// names the server and, when it refused something, its answer.
Result<std::size_t> retrieveAll(const Pop3Login& login, const Deliver& deliver, const FetchOptions& options = {});

struct FetchSummary {
  std::vector<MessageId> delivered;  // in the server's order
  std::size_t movedByRules = 0;      // of those, stored outside the Inbox
};

// Fetches `account` into `store`: each message goes where the first
// matching rule of `rules` sends it (readMailRules), else into the Inbox.
// The password comes from accountPassword(). A secure (TLS) account is
// refused: this program speaks plain POP3 only.
Result<FetchSummary> fetchAccount(const Pop3Account& account, ExpressStore& store, const std::vector<MailRule>& rules,
                                  const FetchOptions& options = {});

}  // namespace ostrella::sim
