// A small POP3 client over a non-blocking socket with a deadline on every
// wait.
#include "sim/express/pop3_fetch.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/poll_deadline.h"
#include "platform/unique_fd.h"

namespace ostrella::sim {

namespace {

// Holds one socket, one receive buffer and the offset of its first unread byte. connect() must
// succeed first. After that, status(), command(), readLine() and readMessage() all read from the
// same buffer, so bytes received beyond one answer serve the next. Every error message starts from
// where_ ("host:port").
class Pop3Connection {
 public:
  Pop3Connection(const Pop3Login& login, const FetchOptions& options)
      : where_(login.host + ":" + std::to_string(login.port)), options_(options) {}

  Status connect(const std::string& host, std::uint32_t port) {
    // Every address from the lookup is tried in turn under one deadline, so connectTimeout bounds
    // the whole attempt, not each address. why and code keep the last failure for the error. A
    // timeout ends the loop, because the deadline has already passed for any remaining addresses.
    if (port == 0 || port > 65535) return makeError(Error::Code::kInvalidArgument, "bad POP3 port in " + where_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0)
      return makeError(Error::Code::kNotFound, "cannot find " + where_ + ": " + ::gai_strerror(rc));
    const auto deadline = PollClock::now() + options_.connectTimeout;
    std::string why = "no address";
    Error::Code code = Error::Code::kUnavailable;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      // Non-blocking, so connect() returns at once with EINPROGRESS and the wait for it can be
      // bounded by the deadline.
      UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
      if (!fd) {
        why = std::strerror(errno);
        continue;
      }
      // For a non-blocking socket, EINPROGRESS means the connection is still under way. Any other
      // error moves on to the next address.
      if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
        why = std::strerror(errno);
        continue;
      }
      // The socket becomes writable once the handshake ends, whether it succeeded or failed. The
      // outcome is read from SO_ERROR.
      const Readiness ready = waitReady(fd.get(), POLLOUT, deadline);
      if (ready == Readiness::kTimedOut) {
        why = "no connection within " + std::to_string(options_.connectTimeout.count()) + " ms";
        code = Error::Code::kTimeout;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (ready != Readiness::kReady || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        why = std::strerror(err);
        continue;
      }
      // Only a connected socket is kept, so an empty fd_ after the loop means no address worked.
      fd_ = std::move(fd);
      break;
    }
    ::freeaddrinfo(list);
    if (!fd_) return makeError(code, "cannot connect to " + where_ + ": " + why);
    return {};
  }

  // Sends `line` and CR LF.
  Status send(std::string_view line) {
    std::string bytes(line);
    bytes += "\r\n";
    std::string_view rest(bytes);
    // One deadline covers the whole line. Partial sends trim rest and loop until every byte is
    // out. MSG_NOSIGNAL turns a closed peer into an error return rather than a signal.
    const auto deadline = PollClock::now() + options_.replyTimeout;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitReady(fd_.get(), POLLOUT, deadline) == Readiness::kTimedOut) return timedOut();
        continue;
      }
      return makeError(Error::Code::kUnavailable, "lost the connection to " + where_ + ": " + std::strerror(errno));
    }
    return {};
  }

  // One line without its line end (CR LF; a bare LF is taken too).
  Result<std::string> readLine() {
    for (;;) {
      // Searches from start_, not from 0, because the bytes before it are already consumed. The
      // end > start_ test keeps an empty line from stripping a CR outside it. For example, with
      // "+OK hi\r\n" at start_ 0, eol is 7, end becomes 6, and the line is "+OK hi".
      const auto eol = buffer_.find('\n', start_);
      if (eol != std::string::npos) {
        std::size_t end = eol;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(start_, end - start_);
        consume(eol + 1);
        return line;
      }
      if (auto st = fill(); !st) return st.error();
    }
  }

  // Sends a command and returns its "+OK" line; a "-ERR" answer is an error
  // quoting it, after `what` ("refused the login").
  Result<std::string> command(std::string_view line, std::string_view what) {
    if (auto st = send(line); !st) return st.error();
    return status(what);
  }

  Result<std::string> status(std::string_view what) {
    // Any answer not starting with "+OK" becomes an error quoting the server's whole line after
    // where_ and what. The sent command, and so a password, never appears in it.
    auto answer = readLine();
    if (!answer) return answer;
    if (answer->starts_with("+OK")) return answer;
    return makeError(where_ + " " + std::string(what) + ": " + *answer);
  }

  // A multi-line answer through its "." line, with dot-stuffing undone and
  // every line kept with its CR LF: the message's bytes.
  Result<std::string> readMessage() {
    std::string message;
    for (;;) {
      // Only CR LF ends a line here, unlike readLine(), so a bare CR or LF inside the message is
      // kept as sent.
      const auto eol = buffer_.find("\r\n", start_);
      if (eol == std::string::npos) {
        // Counts the message so far plus the unread buffer before reading more. A line that never
        // ends therefore cannot grow past maxMessageBytes either.
        if (message.size() + (buffer_.size() - start_) > options_.maxMessageBytes)
          return makeError(Error::Code::kInvalidArgument,
                           "a message from " + where_ + " exceeds " + std::to_string(options_.maxMessageBytes) + " bytes");
        if (auto st = fill(); !st) return st.error();
        continue;
      }
      std::string_view line(buffer_.data() + start_, eol - start_);
      if (line == ".") {
        consume(eol + 2);
        return message;
      }
      // One leading dot is removed. ".." becomes ".", "...and more" becomes "..and more", and ". "
      // becomes " ".
      if (line.starts_with('.')) line.remove_prefix(1);
      message += line;
      message += "\r\n";
      consume(eol + 2);
      if (message.size() > options_.maxMessageBytes)
        return makeError(Error::Code::kInvalidArgument,
                         "a message from " + where_ + " exceeds " + std::to_string(options_.maxMessageBytes) + " bytes");
    }
  }

  const std::string& where() const { return where_; }

 private:
  Error timedOut() const {
    return makeError(Error::Code::kTimeout,
                     "no answer from " + where_ + " within " + std::to_string(options_.replyTimeout.count()) + " ms");
  }

  void consume(std::size_t to) {
    start_ = to;
    // The buffer is compacted now and then rather than at every line, which
    // would copy a long message once per line.
    if (start_ == buffer_.size() || start_ > 65536) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
  }

  Status fill() {
    // The deadline is set per call, so replyTimeout bounds each wait for new bytes, not the whole
    // answer. The function returns after the first recv that brings any bytes.
    const auto deadline = PollClock::now() + options_.replyTimeout;
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return {};
      }
      // An orderly close gets kUnavailable, the code retrieveAll treats as a lost connection, the
      // same as a recv failure.
      if (n == 0) return makeError(Error::Code::kUnavailable, where_ + " closed the connection");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return makeError(Error::Code::kUnavailable, "lost the connection to " + where_ + ": " + std::strerror(errno));
      const Readiness ready = waitReady(fd_.get(), POLLIN, deadline);
      if (ready == Readiness::kTimedOut) return timedOut();
      if (ready == Readiness::kFailed)
        return makeError(Error::Code::kFailed, "cannot wait for " + where_ + ": " + std::strerror(errno));
    }
  }

  std::string where_;
  FetchOptions options_;
  UniqueFd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// The message count of a STAT answer ("+OK 3 1205").
std::optional<std::size_t> statCount(std::string_view answer) {
  // Skips the first three characters ("+OK") and any spaces, then parses the leading digits.
  // from_chars stops at the next space, so "+OK 3 1205" gives 3 and the byte total is ignored. An
  // answer with no digits after "+OK" gives nullopt.
  std::string_view rest = answer.substr(std::min<std::size_t>(answer.size(), 3));
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  std::size_t count = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), count);
  if (r.ec != std::errc()) return std::nullopt;
  return count;
}

}  // namespace

Result<std::size_t> retrieveAll(const Pop3Login& login, const Deliver& deliver, const FetchOptions& options) {
  Pop3Connection pop(login, options);
  if (auto st = pop.connect(login.host, login.port); !st) return st.error();
  // The server speaks first. Its greeting is read without sending anything.
  if (auto greeting = pop.status("did not greet"); !greeting) return greeting.error();
  if (auto ok = pop.command("USER " + login.user, "refused the user name"); !ok) return ok.error();
  if (auto ok = pop.command("PASS " + login.password, "refused the login"); !ok) return ok.error();
  auto stat = pop.command("STAT", "refused STAT");
  if (!stat) return stat.error();
  const auto count = statCount(*stat);
  if (!count) return makeError(pop.where() + " gave an unreadable STAT answer: " + *stat);

  std::size_t delivered = 0;
  std::optional<Error> failed;
  // Message numbers run from 1 to the STAT count. The loop stops at the first failure, and failed
  // is kept so that QUIT can still be sent.
  for (std::size_t i = 1; i <= *count && !failed; ++i) {
    const std::string number = std::to_string(i);
    auto retr = pop.command("RETR " + number, "refused RETR " + number);
    // A refused RETR leaves the dialogue in step, so it falls through to QUIT rather than
    // returning.
    if (!retr) {
      failed = retr.error();
      break;
    }
    auto message = pop.readMessage();
    if (!message) return message.error();  // mid-answer: the dialogue cannot go on
    // A failed delivery skips DELE for this message, so only it and the later ones remain on the
    // server after QUIT.
    if (auto st = deliver(*message); !st) {
      failed = makeError(Error::Code::kFailed, "message " + number + " from " + pop.where() +
                                              " could not be stored: " + st.error().message);
      break;
    }
    ++delivered;
    // DELE follows a successful delivery only. If it is refused, the message still counts as
    // delivered, and the loop condition stops before the next RETR.
    if (auto dele = pop.command("DELE " + number, "refused DELE " + number); !dele) failed = dele.error();
  }
  // After a refusal the dialogue still works: QUIT, so that the messages
  // already stored leave the server and are not fetched twice. A broken
  // connection cannot QUIT; the server then keeps every message.
  const bool connectionLost = failed && (failed->code == Error::Code::kUnavailable ||
                                         failed->code == Error::Code::kTimeout);
  if (connectionLost) return *failed;
  // QUIT's own refusal is reported only when nothing failed before it; an earlier error takes
  // precedence.
  if (auto quit = pop.command("QUIT", "refused QUIT"); !quit && !failed) return quit.error();
  if (failed) return *failed;
  return delivered;
}

Result<FetchSummary> fetchAccount(const Pop3Account& account, ExpressStore& store, const std::vector<MailRule>& rules,
                                  const FetchOptions& options) {
  // Refused before the password is looked up or any connection is made.
  if (account.secure)
    return makeError(Error::Code::kInvalidArgument,
                     "account " + account.key + " asks for a secure connection, which this program does not speak");
  auto password = accountPassword(account, options.keyring);
  if (!password) return password.error();
  Pop3Login login{account.server, account.port, account.user, std::move(*password)};
  FetchSummary summary;
  auto count = retrieveAll(
      login,
      [&](std::string_view message) -> Status {
        // Each message is routed by the rules, stored, and its id recorded. A storage error is
        // returned as the delivery's error, so retrieveAll keeps that message on the server.
        const FolderId to = destinationFolder(rules, store, message);
        auto id = store.addMessage(to, message);
        if (!id) return id.error();
        summary.delivered.push_back(*id);
        if (to != store.inbox()) ++summary.movedByRules;
        return {};
      },
      options);
  // Clears the copy of the password held in login, whether or not the fetch succeeded.
  std::fill(login.password.begin(), login.password.end(), '\0');
  if (!count) return count.error();
  return summary;
}

}  // namespace ostrella::sim
