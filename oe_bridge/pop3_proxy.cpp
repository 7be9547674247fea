// The POP3 filtering proxy: listener, login phase and relay.
#include "oe_bridge/pop3_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "oe_bridge/byte_buffer.h"
#include "oe_bridge/call_watchdog.h"
#include "oe_bridge/client_link.h"
#include "oe_bridge/engine_breaker.h"
#include "oe_bridge/judge_pool.h"
#include "oe_bridge/login.h"
#include "oe_bridge/server_link.h"
#include "platform/ascii.h"
#include "platform/automation.h"
#include "platform/poll_deadline.h"
#include "platform/unique_fd.h"

namespace ostrella::oe {

namespace {

using Clock = std::chrono::steady_clock;

// Large reads from the server keep the per-byte cost of a relay low (1 MiB
// measured a few per cent faster than 256 KiB on a 20 MB message); the
// client sends only commands. A side is not read while more than
// kHighWater bytes wait for the other side to take them.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kClientChunk = std::size_t{64} << 10;
constexpr std::size_t kHighWater = std::size_t{4} << 20;
// A client line is held whole (so that a command can be answered from what
// was read ahead) up to this size; a longer one is passed on in pieces.
constexpr std::size_t kClientLineLimit = std::size_t{64} << 10;
// Read-ahead commands a server that offers PIPELINING may owe at once.
constexpr std::size_t kPipelinedAhead = 4;

// Sessions running in this process: counted so that tests (and a clean
// shutdown) can see every session end. Never destroyed: a session held in
// an engine call may end after the process's static objects.
struct SessionTally {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

SessionTally& tally() {
  static auto* t = new SessionTally;
  return *t;
}

struct SessionCount {
  SessionCount() {
    std::lock_guard lock(tally().mu);
    ++tally().count;
  }
  ~SessionCount() {
    std::lock_guard lock(tally().mu);
    --tally().count;
    tally().cv.notify_all();
  }
};

// What a proxy shares with its sessions: a descriptor that turns readable
// when the proxy stops, which every wait of theirs watches, so that each
// ends at its next wake-up.
class SessionGroup {
 public:
  SessionGroup() : ending_(::eventfd(0, EFD_CLOEXEC)) {}
  bool valid() const { return static_cast<bool>(ending_); }
  int ending() const { return ending_.get(); }
  // Asks every session of the group to end (it stays asked).
  void raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(ending_.get(), &one, sizeof one);
  }
  bool raised() const { return waitReady(ending_.get(), POLLIN, PollClock::now()) == Readiness::kReady; }

  // No new threads for the group once set; guarded by SessionThreads.
  bool stopping = false;

 private:
  UniqueFd ending_;
};

// The threads of every proxy's sessions in this process: a session's own
// thread and any that takes it over when its engine call overruns. Each is
// joined here once it has ended: ended ones whenever a thread starts, the
// rest when their proxy stops. Never destroyed: a thread held in an engine
// call past its proxy's stop still reports its end here, whenever that is.
class SessionThreads {
 public:
  static SessionThreads& instance() {
    static auto* threads = new SessionThreads;
    return *threads;
  }

  // Runs `body` on a new thread of `group`; false (and `body` never runs)
  // when the group is stopping or no thread can be started.
  bool start(SessionGroup& group, std::function<void()> body) {
    reap();
    std::lock_guard lock(mu_);
    if (group.stopping) return false;
    Member& member = members_.emplace_back();
    member.group = &group;
    try {
      // The thread waits for this lock before it can mark itself ended.
      member.thread = std::jthread([this, &member, body = std::move(body)]() mutable {
        {
          // What the body holds (its session, the session's sockets) goes
          // before the thread counts as ended.
          auto run = std::move(body);
          try {
            run();
          } catch (...) {
            // Nothing may end the process from a session's thread.
          }
        }
        std::lock_guard done(mu_);
        member.ended = true;
        cv_.notify_all();
      });
    } catch (const std::system_error&) {
      members_.pop_back();
      return false;
    }
    return true;
  }

  // Lets `group` start no more threads and waits up to `bound` until its
  // threads have ended; joins every ended thread. True when none of the
  // group's threads runs.
  bool stop(SessionGroup& group, std::chrono::milliseconds bound) {
    bool ended = false;
    {
      std::unique_lock lock(mu_);
      group.stopping = true;
      ended = cv_.wait_for(lock, bound, [&] {
        return std::none_of(members_.begin(), members_.end(),
                            [&](const Member& m) { return m.group == &group && !m.ended; });
      });
    }
    reap();
    return ended;
  }

 private:
  struct Member {
    std::jthread thread;
    // Compared only while the thread runs, which keeps its group alive.
    const SessionGroup* group = nullptr;
    bool ended = false;
  };

  // Joins the threads that have ended, outside the lock their last step
  // takes; joining one that has only just marked itself is brief.
  void reap() {
    std::list<Member> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = members_.begin(); it != members_.end();) {
        const auto next = std::next(it);
        if (it->ended && it->thread.get_id() != std::this_thread::get_id()) done.splice(done.end(), members_, it);
        it = next;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Member> members_;
};

// A place in a proxy's session cap, taken by the listener when it accepts
// and given back when the session ends on whichever thread that is (also
// when its thread cannot start).
class SessionSlot {
 public:
  using Counter = std::shared_ptr<std::atomic<std::size_t>>;
  explicit SessionSlot(Counter counter) : counter_(std::move(counter)) { ++*counter_; }
  SessionSlot(SessionSlot&& other) noexcept : counter_(std::move(other.counter_)) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  SessionSlot& operator=(SessionSlot&&) = delete;
  ~SessionSlot() {
    if (counter_) --*counter_;
  }

 private:
  Counter counter_;
};

// At most one line per interval for a condition that may recur at the rate
// connections arrive, so that a flood cannot fill the disk; the next line
// written says how many were left out.
class LogThrottle {
 public:
  void write(std::string_view tag, std::string text) {
    const auto now = Clock::now();
    if (now < next_) {
      ++skipped_;
      return;
    }
    next_ = now + std::chrono::seconds(10);
    if (skipped_ > 0) text += " (" + std::to_string(skipped_) + " more since the last line)";
    skipped_ = 0;
    writeLog(tag, text);
  }

 private:
  Clock::time_point next_{};
  std::size_t skipped_ = 0;
};

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

// One client's session, from greeting to close. It runs on one thread;
// only when the engine does not answer in time does a fresh thread take the
// session over, and the stuck one leaves it alone from then on. Every wait
// also watches the group's descriptor: a stopping proxy ends the session at
// its next wake-up.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(UniqueFd client, const ProxyOptions& options, SessionSlot slot, std::shared_ptr<SessionGroup> group,
          std::shared_ptr<const ClientTlsContext> tls)
      : slot_(std::move(slot)),
        client_(std::move(client)),
        options_(options),
        group_(std::move(group)),
        tls_(std::move(tls)) {}
  ~Session() { finish(); }

  // Tells a connection the proxy cannot take it, and closes it. A new
  // socket's send buffer takes the short line at once; nothing waits.
  static void refuse(UniqueFd client) {
    [[maybe_unused]] const auto n =
        ::send(client.get(), kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Refuses the session's connection when no thread could take it on.
  void turnAway() { refuse(client_.releaseSocket()); }

  void run() {
    std::string user, pending;
    ServerAddress address;
    if (!login(user, address, pending)) return;
    ServerLink::Failure failure;
    auto link = ServerLink::open(address, options_.connectTimeout, &failure, group_->ending());
    if (!link) {
      if (group_->raised()) return;  // the proxy stops: nothing to tell
      // The mail program says why instead of "wrong password" or "EOF".
      writeLog("OEBridge.pop3Proxy.connect", failure.reason);
      sendAll("-ERR " + failure.reason + "\r\n", Clock::now() + options_.idleTimeout);
      return;
    }
    server_ = std::move(*link);
    forward("user " + user + "\r\n");  // its answer goes to the client
    clientInput(pending);
    if (const auto early = server_->takeEarlyBytes(); !early.empty()) {
      dialogue_.serverBytes(early);
      const auto outcome = drain();
      if (outcome == Outcome::kHandedOver) return;  // leave everything to the new thread
      if (outcome == Outcome::kEnd) return finish();
    }
    if (relay()) finish();
  }

 private:
  enum class Outcome { kGoOn, kEnd, kHandedOver };

  // Closes both connections; only the thread that owns the session calls it.
  void finish() {
    if (pool_) pool_->close();
    server_.reset();
    client_.close();
  }

  // Sends `text` to the client, waiting at most until `deadline`.
  bool sendAll(std::string_view text, Clock::time_point deadline) {
    while (!text.empty()) {
      const long n = client_.write(text.data(), text.size());
      if (n < 0) return false;
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (!waitClient(client_.writeWaitsFor(), deadline)) return false;
    }
    return true;
  }

  // Waits until the client connection is ready for `events`.
  bool waitClient(short events, Clock::time_point deadline) {
    return waitReady(client_.fd(), events, deadline, group_->ending()) == Readiness::kReady;
  }

  // The authorisation phase; true with the user, the server and whatever
  // the client sent after its USER line once a valid USER line arrived.
  // A client that has not logged in by the login deadline is closed.
  bool login(std::string& user, ServerAddress& server, std::string& pending) {
    const auto deadline = Clock::now() + options_.loginTimeout;
    auto sendAll = [&](std::string_view text) { return this->sendAll(text, deadline); };
    if (!sendAll(kGreeting)) return false;
    std::string buffer;
    for (;;) {
      const auto crlf = buffer.find("\r\n");
      if (crlf == std::string::npos) {
        if (buffer.size() >= kLoginLineLimit) {
          sendAll(kLineTooLongReply);
          return false;
        }
        char chunk[4096];
        const long n = client_.read(chunk, sizeof chunk);
        if (n < 0) return false;
        if (n == 0 && !waitClient(client_.readWaitsFor(), deadline)) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // Lines the client sent together are answered in order, each one.
      const std::string line = buffer.substr(0, crlf + 2);
      buffer.erase(0, crlf + 2);
      const ClientTls tls = client_.secure() ? ClientTls::kActive : tls_ ? ClientTls::kOffered : ClientTls::kNone;
      LoginStep step = handleLoginLine(line, tls);
      switch (step.action) {
        case LoginStep::Action::kReply:
          if (!sendAll(step.reply)) return false;
          break;
        case LoginStep::Action::kReplyAndClose:
          sendAll(step.reply);
          return false;
        case LoginStep::Action::kStartTls:
          if (!sendAll(step.reply)) return false;
          // What the client sent after STLS in the clear is not taken as
          // sent under TLS (RFC 2595): it is dropped.
          buffer.clear();
          if (auto started = client_.startTls(*tls_, deadline, group_->ending()); !started) {
            if (!group_->raised()) writeLog("OEBridge.pop3Proxy.stls", started.error().message);
            return false;
          }
          break;
        case LoginStep::Action::kConnect: {
          auto parsed = parseServerAddress(step.server);
          if (!parsed) {
            sendAll(kUserFormatReply);
            return false;
          }
          user = std::move(step.user);
          server = std::move(*parsed);
          pending = std::move(buffer);
          return true;
        }
      }
    }
  }

  // Queues bytes for the client, writing straight away when nothing waits.
  bool toClient(std::string_view bytes) {
    if (toClient_.empty()) {
      const long n = client_.write(bytes.data(), bytes.size());
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    toClient_.append(bytes);
    return true;
  }

  // toClient for a whole buffer: what the socket does not take at once is
  // sent from the buffer itself, not copied.
  bool toClient(std::string&& buffer) {
    std::size_t sent = 0;
    if (toClient_.empty()) {
      const long n = client_.write(buffer.data(), buffer.size());
      if (n < 0) return false;
      sent = static_cast<std::size_t>(n);
    }
    toClient_.hand(std::move(buffer), sent);
    return true;
  }

  // One answer owed to the client, in the order it asked: its bytes wait
  // here while an answer before it is still on its way.
  struct Slot {
    std::string bytes;
    bool complete = false;
    bool judging = false;  // a read-ahead message with the engine
  };
  using SlotRef = std::shared_ptr<Slot>;

  // A message read ahead: its answer fills the slot, which joins the
  // client's queue when the client asks for the message.
  struct Ahead {
    std::uint32_t number = 0;
    std::uint64_t size = 0;
    SlotRef slot = std::make_shared<Slot>();
  };

  // Whose answer the server sends next: the client's (to its slot), or one
  // of the proxy's own read-ahead commands.
  struct Owner {
    enum class Kind { kClient, kAhead, kList, kCapa } kind = Kind::kClient;
    SlotRef slot;                  // kClient
    std::uint32_t retr = 0;        // kClient: the message a RETR asked for
    std::shared_ptr<Ahead> ahead;  // kAhead
    bool seenStatus = false, positive = false;
    bool login = false;     // kClient: the answer to the user line or to PASS
    bool password = false;  // kClient: to PASS
  };

  // Sends client bytes on to the server, noting the answers they ask for;
  // the first answer goes to `slot` when one is given (its place in the
  // client's queue was taken when the line arrived).
  void forward(std::string_view bytes, SlotRef slot = nullptr, std::uint32_t retr = 0) {
    // Until the server has taken a password, a refusal of the user line or
    // of PASS gets RFC 3206's code when it has none.
    const bool password = !loggedIn_ && bytes.size() >= 5 && ascii::equalsIgnoreCase(bytes.substr(0, 5), "PASS ");
    const bool login = password || (!loggedIn_ && bytes.size() >= 5 && ascii::equalsIgnoreCase(bytes.substr(0, 5), "user "));
    const std::size_t before = dialogue_.pending();
    dialogue_.clientBytes(bytes);
    const std::size_t added = dialogue_.pending() - before;
    for (std::size_t i = 0; i < added; ++i) {
      SlotRef own = i == 0 && slot ? slot : nullptr;
      if (!own) {
        own = std::make_shared<Slot>();
        slots_.push_back(own);
      }
      owners_.push_back({Owner::Kind::kClient, std::move(own), retr, nullptr});
      owners_.back().login = login && i == 0;
      owners_.back().password = password && i == 0;
    }
    if (added == 0 && slot) slot->complete = true;
    toServer_.append(bytes);
  }

  // Bytes from the client: whole command lines are looked at (a message
  // already read ahead is answered from there), the rest passes on.
  void clientInput(std::string_view bytes) {
    while (!bytes.empty()) {
      if (dialogue_.opaque()) return toServer_.append(bytes);
      const auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) {
        if (clientRaw_ || clientLine_.size() + bytes.size() > kClientLineLimit) {
          if (!clientRaw_) forward(std::exchange(clientLine_, {}));
          clientRaw_ = true;
          return forward(bytes);
        }
        clientLine_.append(bytes);
        return;
      }
      const auto piece = bytes.substr(0, lf + 1);
      bytes.remove_prefix(lf + 1);
      if (clientRaw_) {
        clientRaw_ = false;
        forward(piece);
      } else if (clientLine_.empty()) {
        clientLine(piece);
      } else {
        clientLine_.append(piece);
        clientLine(std::exchange(clientLine_, {}));
      }
    }
  }

  // The message number of "VERB n", 0 when the line is not that.
  static std::uint32_t numberArgument(std::string_view line, std::string_view verb) {
    if (line.size() < verb.size() + 2 || !ascii::equalsIgnoreCase(line.substr(0, verb.size()), verb) ||
        line[verb.size()] != ' ')
      return 0;
    std::string_view rest = line.substr(verb.size() + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
    std::uint64_t n = 0;
    if (rest.empty() || rest.size() > 9) return 0;
    for (const char c : rest) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::uint32_t>(n);
  }

  void clientLine(std::string_view line) {
    if (!dialogue_.expectsCommand()) return forward(line);  // a SASL response
    const std::uint32_t retr = numberArgument(line, "RETR");
    if (retr != 0) {
      inOrder_ = lastRetr_ != 0 && retr == lastRetr_ + 1 ? inOrder_ + 1 : retr > lastRetr_ ? 0 : inOrder_;
      lastRetr_ = std::max(lastRetr_, retr);
      if (const auto it = ahead_.find(retr); it != ahead_.end()) {
        // Read ahead: the answer is ready or on its way.
        aheadBytes_ -= it->second->size;
        slots_.push_back(it->second->slot);
        ahead_.erase(it);
        return;
      }
    }
    // Judges read ahead make their own engines.
    if (retr != 0 && !pool_) orderEngine();
    if (const std::uint32_t dele = numberArgument(line, "DELE"); dele != 0) {
      // A message marked deleted is answered by the server from now on.
      dropAhead(dele);
      if (dele <= sizes_.size()) sizes_[dele - 1] = 0;
    }
    if (line.size() >= 4 && ascii::equalsIgnoreCase(line.substr(0, 4), "QUIT")) {
      aheadOff_ = true;
      while (!ahead_.empty()) dropAhead(ahead_.begin()->first);
    }
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    // A server without PIPELINING answers one command of the proxy's at a
    // time, with nothing else pending.
    if (aheadOut_ != 0 && !pipelining_) {
      held_.push_back({std::string(line), std::move(slot), retr});
      return;
    }
    forward(line, std::move(slot), retr);
  }

  void dropAhead(std::uint32_t number) {
    if (const auto it = ahead_.find(number); it != ahead_.end()) {
      aheadBytes_ -= it->second->size;
      ahead_.erase(it);
    }
  }

  // Sends bytes of an answer the client asked for: at once when the slot is
  // first in the client's queue, else into the slot.
  bool emit(const SlotRef& slot, std::string_view bytes) {
    while (!slots_.empty() && slots_.front() != slot && slots_.front()->complete && slots_.front()->bytes.empty())
      slots_.pop_front();
    if (!slot || (!slots_.empty() && slots_.front() == slot && slot->bytes.empty())) {
      if (!slot && !slots_.empty()) {
        slots_.back()->bytes.append(bytes);
        return true;
      }
      return toClient(bytes);
    }
    slot->bytes.append(bytes);
    return true;
  }

  // emit for a whole buffer (a judged message), which is then not copied
  // on its way to the client.
  bool emit(const SlotRef& slot, std::string&& bytes) {
    while (!slots_.empty() && slots_.front() != slot && slots_.front()->complete && slots_.front()->bytes.empty())
      slots_.pop_front();
    Slot* into = nullptr;
    if (!slot) {
      if (!slots_.empty()) into = slots_.back().get();
    } else if (slots_.empty() || slots_.front() != slot || !slot->bytes.empty()) {
      into = slot.get();
    }
    if (!into) return toClient(std::move(bytes));
    if (into->bytes.empty()) into->bytes = std::move(bytes);
    else into->bytes.append(bytes);
    return true;
  }

  // Sends what the first slots of the client's queue hold.
  bool flush() {
    while (!slots_.empty()) {
      Slot& slot = *slots_.front();
      if (!slot.bytes.empty()) {
        if (!toClient(std::exchange(slot.bytes, {}))) return false;
      }
      if (!slot.complete) break;
      slots_.pop_front();
    }
    return true;
  }

  // One of the proxy's own commands.
  void sendAhead(std::string_view command, Owner::Kind kind, std::shared_ptr<Ahead> ahead) {
    dialogue_.clientBytes(command);
    owners_.push_back({kind, nullptr, 0, std::move(ahead)});
    toServer_.append(command);
    ++aheadOut_;
  }

  // Asks the server for the next messages to read ahead, when the client
  // has started retrieving and there is room. The server's capabilities
  // come first, then the message sizes. A server without PIPELINING gets
  // one command of the proxy's at a time, and only while it owes nothing
  // else; one with it gets a few at once, beside the client's own, so that
  // reading ahead outruns a client that asks for one message after the
  // other.
  void pump() {
    const bool walking = options_.readAheadAfterInOrder != 0 && inOrder_ >= options_.readAheadAfterInOrder;
    if (options_.readAhead == 0 || aheadOff_ || lastRetr_ == 0 || !retrieved_ || !(slowEngine_ || walking) ||
        !clientLine_.empty() || clientRaw_ || !dialogue_.expectsCommand())
      return;
    if (!pipelining_ &&
        (aheadOut_ != 0 || !held_.empty() || dialogue_.pending() != 0 || !dialogue_.betweenAnswers()))
      return;
    if (!pool_) {
      pool_ = JudgePool::create(
          {.workers = options_.readAhead, .engineTimeout = options_.engineTimeout, .progId = std::string(kEngineProgId)},
          [group = group_](std::function<void()> body) { return SessionThreads::instance().start(*group, std::move(body)); });
      if (!pool_) {
        aheadOff_ = true;
        return;
      }
    }
    if (!capaKnown_ || !listed_) {
      if (aheadOut_ == 0) {
        if (!capaKnown_) sendAhead("CAPA\r\n", Owner::Kind::kCapa, nullptr);
        else sendAhead("LIST\r\n", Owner::Kind::kList, nullptr);
      }
      return;
    }
    while (aheadOut_ < (pipelining_ ? kPipelinedAhead : 1) && ahead_.size() < options_.readAhead) {
      std::uint32_t m = std::max(nextAhead_, lastRetr_ + 1);
      while (m <= sizes_.size() && (sizes_[m - 1] == 0 || sizes_[m - 1] > options_.readAheadMessageLimit)) ++m;
      nextAhead_ = m;
      if (m > sizes_.size() || aheadBytes_ + sizes_[m - 1] > options_.readAheadBytes) return;
      auto ahead = std::make_shared<Ahead>();
      ahead->number = m;
      ahead->size = sizes_[m - 1];
      ahead_[m] = ahead;
      aheadBytes_ += ahead->size;
      nextAhead_ = m + 1;
      sendAhead("RETR " + std::to_string(m) + "\r\n", Owner::Kind::kAhead, std::move(ahead));
    }
  }

  // Whether a CAPA answer lists PIPELINING (RFC 2449).
  static bool offersPipelining(std::string_view capa) {
    while (!capa.empty()) {
      const auto lf = capa.find('\n');
      std::string_view line = capa.substr(0, lf);
      capa.remove_prefix(lf == std::string_view::npos ? capa.size() : lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (ascii::equalsIgnoreCase(line, "PIPELINING")) return true;
    }
    return false;
  }

  // The sizes of a LIST answer's lines ("n size"), by message number.
  void takeList(std::string_view text) {
    const auto first = text.find('\n');
    text.remove_prefix(first == std::string_view::npos ? text.size() : first + 1);
    while (!text.empty()) {
      const auto lf = text.find('\n');
      const std::string_view line = text.substr(0, lf);
      text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
      std::uint64_t number = 0, size = 0;
      std::size_t i = 0;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && number < 1'000'000'000; ++i)
        number = number * 10 + static_cast<std::uint64_t>(line[i] - '0');
      if (i == 0 || i >= line.size() || line[i] != ' ' || number == 0 || number > 1'000'000) continue;
      for (++i; i < line.size() && line[i] >= '0' && line[i] <= '9' && size < (std::uint64_t{1} << 50); ++i)
        size = size * 10 + static_cast<std::uint64_t>(line[i] - '0');
      if (sizes_.size() < number) sizes_.resize(number, 0);
      sizes_[number - 1] = size;
    }
  }

  // The answer at the head of the owners has ended.
  void finishOwner() {
    Owner owner = std::move(owners_.front());
    owners_.pop_front();
    switch (owner.kind) {
      case Owner::Kind::kClient:
        if (owner.slot) owner.slot->complete = true;
        // A client that retrieves from a slow engine: read ahead for it
        // from now on.
        if (owner.retr != 0 && owner.positive) retrieved_ = true;
        return;
      case Owner::Kind::kCapa:
        capaKnown_ = true;
        pipelining_ = owner.positive && offersPipelining(std::exchange(capaText_, {}));
        break;
      case Owner::Kind::kList:
        listed_ = true;
        if (owner.positive) takeList(std::exchange(listText_, {}));
        else aheadOff_ = true;
        break;
      case Owner::Kind::kAhead:
        if (!owner.ahead->slot->judging) owner.ahead->slot->complete = true;
        // A message the server will not give is not asked for again.
        if (!owner.positive && owner.ahead->number <= sizes_.size()) sizes_[owner.ahead->number - 1] = 0;
        break;
    }
    if (--aheadOut_ == 0)
      for (auto& held : std::exchange(held_, {})) forward(held.line, std::move(held.slot), held.retr);
  }

  // Hands out what the dialogue has ready for the client.
  Outcome drain() {
    // A judged message's buffer, sent, collects the next one.
    dialogue_.recycle(toClient_.takeSpent());
    for (;;) {
      const auto event = dialogue_.next();
      if (event.type == Pop3Dialogue::Event::Type::kNeedMore) break;
      Owner* owner = owners_.empty() ? nullptr : &owners_.front();
      std::string coded;  // a login refusal with its response code
      if (owner && !owner->seenStatus) {
        owner->seenStatus = true;
        owner->positive = event.bytes.starts_with("+OK");
        if (owner->password && owner->positive) loggedIn_ = true;
        if (owner->login) coded = codedLoginRefusal(event.bytes);
      }
      if (!owner || owner->kind == Owner::Kind::kClient) {
        const SlotRef slot = owner ? owner->slot : nullptr;
        if (event.type == Pop3Dialogue::Event::Type::kMessage) {
          // Finished first: a thread that takes the session over goes on
          // from the next answer.
          finishOwner();
          // The message's own buffer: judged and sent on from it, not copied.
          std::string wire = dialogue_.takeMessage();
          // Once reading ahead, the client's own messages go to the judges
          // too: this thread stays free to keep the server busy. A large
          // one is judged here.
          if (pool_ && slot && wire.size() <= options_.readAheadMessageLimit && submitJudging(wire, slot)) continue;
          if (const auto outcome = judge(std::move(wire), dialogue_.takeMessageDots(), slot); outcome != Outcome::kGoOn)
            return outcome;
          continue;
        }
        if (!emit(slot, coded.empty() ? event.bytes : std::string_view(coded))) return Outcome::kEnd;
      } else if (owner->kind == Owner::Kind::kList) {
        listText_.append(event.bytes);
      } else if (owner->kind == Owner::Kind::kCapa) {
        capaText_.append(event.bytes);
      } else {
        const SlotRef slot = owner->ahead->slot;
        if (event.type != Pop3Dialogue::Event::Type::kMessage) {
          slot->bytes.append(event.bytes);
        } else if (std::string wire = dialogue_.takeMessage(); !submitJudging(wire, slot)) {
          // No judge for it: judged here, as a message asked for is.
          finishOwner();
          if (const auto outcome = judge(std::move(wire), dialogue_.takeMessageDots(), slot); outcome != Outcome::kGoOn)
            return outcome;
          continue;
        }
      }
      if (event.last && owner) finishOwner();
    }
    if (!flush()) return Outcome::kEnd;
    pump();
    return Outcome::kGoOn;
  }

  // Hands a message to the judges (`wire` is moved from only when they take
  // it); its slot completes when it comes back.
  bool submitJudging(std::string& wire, const SlotRef& slot) {
    const std::uint64_t id = nextJob_++;
    if (!pool_->submit(id, wire)) return false;
    slot->judging = true;
    slot->complete = false;
    judging_[id] = slot;
    return true;
  }

  // Messages the engine has judged.
  bool collectJudged() {
    for (auto& [id, bytes] : pool_->take()) {
      const auto it = judging_.find(id);
      if (it == judging_.end()) continue;
      // Held here: the entry may be the last owner of the slot.
      const SlotRef slot = it->second;
      judging_.erase(it);
      if (slot->bytes.empty()) slot->bytes = std::move(bytes);
      else slot->bytes.append(bytes);
      slot->judging = false;
      slot->complete = true;
    }
    if (!flush()) return false;
    pump();
    return true;
  }

  // Has the engine judge one message (`wire`: its body as the server sent
  // it; `dotLines`: where its lines that start with a dot start) and sends
  // the outcome on. The call runs on this thread, watched:
  // when it does not return in time, a new thread sends the message on
  // unchanged and carries the session on, and the engine breaker lets
  // every session pass its messages without waiting until the engine
  // answers again.
  Outcome judge(std::string wire, std::vector<std::size_t> dotLines, const SlotRef& slot) {
    if (engineUnusable_) return emit(slot, std::move(wire)) ? Outcome::kGoOn : Outcome::kEnd;
    auto& breaker = EngineBreaker::instance();
    const EngineBreaker::Call call = breaker.admit();
    if (call == 0) return emit(slot, std::move(wire)) ? Outcome::kGoOn : Outcome::kEnd;
    // Messages run to megabytes: the text is made in the message's own
    // buffer, shared (not copied) with the engine, and an unchanged message
    // comes back as that very text; its wire form is then put back in the
    // same buffer. A changed one is stuffed in the engine's buffer.
    auto taken = std::make_shared<const Stuffing>(unstuffInPlace(wire, std::move(dotLines)));
    auto text = std::make_shared<std::string>(std::move(wire));
    // Taken before the watchdog is armed: from then on, a thread that takes
    // the session over may reset the session's engine at any moment.
    automation::ObjectRef engine = engine_;
    const std::shared_ptr<EngineOrder> order = std::exchange(engineOrder_, nullptr);
    auto& watchdog = CallWatchdog::instance();
    const auto ticket = watchdog.arm(Clock::now() + options_.engineTimeout,
                                     [self = shared_from_this(), text = std::shared_ptr<const std::string>(text), taken,
                                      slot, call, timeout = options_.engineTimeout] {
                                       EngineBreaker::instance().overran(call, timeout);
                                       // The text is shared with the call, which may still read it.
                                       std::string sent = *text;
                                       restuffInPlace(sent, *taken);
                                       self->takeOver(std::move(sent), slot);
                                     });
    // Created on first use, on the thread that calls it, like a COM object
    // in its apartment.
    std::optional<std::string> changed;
    bool created = true, answered = false, lost = false;
    if (!engine) {
      auto made = order ? order->wait() : automation::createObject(kEngineProgId);
      if (made) {
        engine = std::move(*made);
      } else {
        created = false;
        writeLog(kEngineTag, "cannot create " + std::string(kEngineProgId) + ": " + made.error().message);
      }
    }
    // The call alone: making the object (a service description fetched,
    // perhaps) says nothing about how long each message takes.
    const auto started = Clock::now();
    if (engine) {
      try {
        std::vector<automation::Variant> args;
        args.emplace_back(std::shared_ptr<const std::string>(text));
        auto result = engine->invoke("checkForSpam", args);
        if (!result) {
          // An engine whose process has gone (killed, crashed) fails every
          // later call on the same object: a new one is made for the next
          // message instead of leaving the rest of the session unexamined.
          lost = result.error().code == Error::Code::kUnavailable || result.error().code == Error::Code::kTimeout;
          answered = !lost;
          writeLog(kEngineTag, result.error().message +
                                   (lost ? "; the next message goes to a new engine object" : std::string()));
        } else {
          answered = true;
          // The very text given, or text equal to it: the message goes on
          // as the server sent it.
          if (result->type() == automation::Variant::Type::kString) {
            if (result->sharedString() != text && result->asString() != *text) changed = result->takeString();
          } else if (auto s = result->toString(); s && *s != *text) {
            changed = std::move(*s);
          }
        }
      } catch (const std::exception& e) {
        writeLog(kEngineTag, e.what());
      }
    }
    // Disarmed first: a call the watchdog has already taken over must not
    // touch the session, which another thread now carries.
    const bool inTime = watchdog.disarm(ticket);
    breaker.returned(call, answered);
    if (!inTime) return Outcome::kHandedOver;
    // Three slow calls in a row, so that one call held up by a busy
    // machine does not turn read-ahead on for a fast engine.
    if (answered) slowCalls_ = Clock::now() - started >= options_.readAheadWhenSlower ? slowCalls_ + 1 : 0;
    if (slowCalls_ >= 3 || options_.readAheadWhenSlower.count() == 0) slowEngine_ = true;
    engine_ = lost ? nullptr : std::move(engine);
    // A class that cannot be created is not retried for every message.
    engineUnusable_ = !created;
    if (changed) {
      // The server's own stuffing is kept where the text is (only the tag
      // is new); a change of any other shape is stuffed anew.
      if (!restuffChanged(*changed, *text, *taken)) stuffInPlace(*changed);
      text.reset();
      return emit(slot, std::move(*changed)) ? Outcome::kGoOn : Outcome::kEnd;
    }
    // Nobody else holds the text now, unless an engine kept it: then it is
    // copied rather than changed under the engine.
    std::string sent = text.use_count() == 1 ? std::move(*text) : std::string(*text);
    text.reset();
    restuffInPlace(sent, *taken);
    return emit(slot, std::move(sent)) ? Outcome::kGoOn : Outcome::kEnd;
  }

  // An engine object made on a thread of its own while the server sends
  // the message it is for, rather than after the message has arrived
  // (starting the engine server, or making an object in it, takes
  // milliseconds).
  struct EngineOrder {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<automation::ObjectRef>> made;

    Result<automation::ObjectRef> wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return made.has_value(); });
      return std::move(*made);
    }
  };

  // Has the session's engine made once the client asks for a message; the
  // message's judging waits for it. Without a thread for it, or while the
  // engine is not answering, judging makes the engine itself.
  void orderEngine() {
    if (engine_ || engineUnusable_ || engineOrder_ || EngineBreaker::instance().isOpen()) return;
    auto order = std::make_shared<EngineOrder>();
    const bool started = SessionThreads::instance().start(*group_, [order] {
      auto made = automation::createObject(kEngineProgId);
      std::lock_guard lock(order->mu);
      order->made = std::move(made);
      order->cv.notify_all();
    });
    if (started) engineOrder_ = std::move(order);
  }

  // Runs on the watchdog's thread when an engine call overran: a new thread
  // of the proxy's sends the message on unchanged and carries on the
  // session; its next message asks a new engine object once the engine
  // answers again. A stopping proxy starts no thread: the session ends here.
  void takeOver(std::string wire, const SlotRef& slot) {
    auto carry = [self = shared_from_this(), bytes = std::move(wire), slot]() mutable {
      try {
        self->engine_.reset();
        if (!self->emit(slot, std::move(bytes))) return self->finish();
        const auto outcome = self->drain();
        if (outcome == Outcome::kHandedOver) return;
        if (outcome == Outcome::kEnd || self->relay()) self->finish();
      } catch (const std::exception& e) {
        writeLog("OEBridge.pop3Proxy.session", e.what());
      }
    };
    if (!SessionThreads::instance().start(*group_, std::move(carry))) finish();
  }

  // Relays both ways until either side closes, the session idles out, or
  // the session is handed over (then false).
  bool relay() {
    ServerLink& server = *server_;
    auto deadline = Clock::now() + options_.idleTimeout;
    for (;;) {
      if (!toServer_.empty()) {
        const long n = server.write(toServer_.view().data(), toServer_.size());
        if (n < 0) return true;
        toServer_.consume(static_cast<std::size_t>(n));
      }
      if (!toClient_.empty()) {
        const long n = client_.write(toClient_.view().data(), toClient_.view().size());
        if (n < 0) return true;
        toClient_.consume(static_cast<std::size_t>(n));
      }
      // Either side closing ends the session once what it sent is delivered
      // (with what is being judged for the client).
      if ((!clientOpen_ && toServer_.empty()) || (!serverOpen_ && toClient_.empty() && slots_.empty())) return true;

      // Nothing the client sends after the server has gone gets an answer.
      const bool readClient = clientOpen_ && serverOpen_ && toServer_.size() < kHighWater;
      const bool readServer = serverOpen_ && toClient_.size() < kHighWater;
      pollfd fds[4] = {
          {client_.fd(), static_cast<short>((readClient ? client_.readWaitsFor() : 0) |
                                            (toClient_.empty() ? 0 : client_.writeWaitsFor())),
           0},
          {server.fd(), static_cast<short>((readServer || server.wantsRead() ? POLLIN : 0) |
                                           (!toServer_.empty() || server.wantsWrite() ? POLLOUT : 0)),
           0},
          {group_->ending(), POLLIN, 0},
          {pool_ ? pool_->readyFd() : -1, POLLIN, 0},
      };
      const bool clientBuffered = readClient && client_.hasBuffered();
      const bool buffered = (readServer && server.hasBuffered()) || clientBuffered;
      const int ready = ::poll(fds, 4, buffered ? 0 : pollTimeout(deadline));
      if (ready < 0 && errno != EINTR) return true;
      if (ready > 0 && fds[2].revents) return true;  // the proxy stops
      if (ready == 0 && !buffered) return true;  // idle too long
      if (ready > 0) deadline = Clock::now() + options_.idleTimeout;

      if (pool_ && fds[3].revents && !collectJudged()) return true;
      // A TLS read may wait for the socket to take bytes first.
      const short clientReadable = client_.readWaitsFor() | POLLHUP | POLLERR;
      if (readClient && ((fds[0].revents & clientReadable) || clientBuffered)) {
        clientIn_.resize(kClientChunk);
        const long n = client_.read(clientIn_.data(), kClientChunk);
        if (n > 0) {
          clientInput({clientIn_.data(), static_cast<std::size_t>(n)});
          if (!flush()) return true;
          pump();
        } else if (n < 0) {
          clientOpen_ = false;
        }
      }
      if (readServer && (fds[1].revents || (buffered && server.hasBuffered()))) {
        // Several reads per wake-up while data keeps coming, bounded so the
        // client side is served too.
        for (int i = 0; i < 8 && toClient_.size() < kHighWater; ++i) {
          const long n = server.read(dialogue_.serverSpace(kChunk), kChunk);
          if (n < 0) {
            serverOpen_ = false;
            if (!serverClosed()) return true;
          }
          if (n <= 0) break;
          dialogue_.serverCommit(static_cast<std::size_t>(n));
          const auto outcome = drain();
          if (outcome == Outcome::kHandedOver) return false;
          if (outcome == Outcome::kEnd) return true;
        }
      }
    }
  }

  // The server has gone: the client gets what it sent of the answer in
  // progress (when the client asked for it) and whatever is being judged
  // for it; answers never to come are given up.
  bool serverClosed() {
    std::string unfinished = dialogue_.takeUnfinished();
    if (!owners_.empty() && owners_.front().kind == Owner::Kind::kClient) {
      if (!emit(owners_.front().slot, unfinished)) return false;
    } else if (owners_.empty() && !emit(nullptr, unfinished)) {
      return false;
    }
    owners_.clear();
    held_.clear();
    for (auto& slot : slots_)
      if (!slot->judging) slot->complete = true;
    return flush();
  }

  static constexpr std::string_view kEngineTag = "OEBridge.pop3Proxy.checkForSpam";

  SessionCount counted_;
  SessionSlot slot_;
  ClientLink client_;
  const ProxyOptions options_;
  const std::shared_ptr<SessionGroup> group_;
  // The certificate towards the mail program (none: no STLS).
  const std::shared_ptr<const ClientTlsContext> tls_;
  std::unique_ptr<ServerLink> server_;
  Pop3Dialogue dialogue_{options_.limits};
  SendQueue toClient_;
  ByteBuffer toServer_;
  bool clientOpen_ = true, serverOpen_ = true;
  bool loggedIn_ = false;  // the server has accepted a login
  automation::ObjectRef engine_;
  std::shared_ptr<EngineOrder> engineOrder_;  // the engine being made, until a message takes it
  bool engineUnusable_ = false;

  std::string clientIn_;      // the client's last read
  std::string clientLine_;    // the start of a client line not complete yet
  bool clientRaw_ = false;    // within an over-long client line, passed on in pieces
  std::deque<SlotRef> slots_;   // the client's answers, in the order it asked
  std::deque<Owner> owners_;    // whose the server's next answers are
  struct Held {
    std::string line;
    SlotRef slot;
    std::uint32_t retr = 0;
  };
  std::vector<Held> held_;      // client commands waiting for a read-ahead answer
  // Read-ahead.
  std::shared_ptr<JudgePool> pool_;
  int slowCalls_ = 0;  // the engine's slow answers in a row
  bool retrieved_ = false, slowEngine_ = false, aheadOff_ = false, listed_ = false;
  bool capaKnown_ = false, pipelining_ = false;  // the server's CAPA answer has come; it lists PIPELINING
  std::size_t aheadOut_ = 0;  // the proxy's own commands the server still owes an answer
  std::string listText_, capaText_;
  std::vector<std::uint64_t> sizes_;  // by message number - 1; 0: not to read ahead
  std::uint32_t lastRetr_ = 0, nextAhead_ = 1;
  // Messages the client asked for in a row, each the one after the last.
  std::uint32_t inOrder_ = 0;
  std::map<std::uint32_t, std::shared_ptr<Ahead>> ahead_;  // read ahead, not yet asked for
  std::uint64_t aheadBytes_ = 0;
  std::unordered_map<std::uint64_t, SlotRef> judging_;  // with the judges, by job
  std::uint64_t nextJob_ = 1;
};

}  // namespace

struct Pop3Proxy::Listener {
  ProxyOptions options;
  UniqueFd fd;
  UniqueFd wake;
  // Kept open so that a connection can still be accepted and told "busy"
  // when the process is out of descriptors; otherwise it would wait in the
  // backlog unanswered, and poll() would report it again and again.
  UniqueFd spare;
  std::uint16_t port = 0;
  std::shared_ptr<SessionGroup> group = std::make_shared<SessionGroup>();
  std::shared_ptr<const ClientTlsContext> tls;  // none: no STLS
  SessionSlot::Counter sessions = std::make_shared<std::atomic<std::size_t>>(0);
  LogThrottle refusals;  // the listener thread's own
  bool stopped = false;  // stop() has run
  std::mutex mu;
  // Last: stopped and joined before the rest goes.
  std::jthread thread;

  // Out of descriptors: gives up the spare one to accept the waiting
  // connection and refuse it, then takes the spare back.
  void refuseWithoutDescriptors(int error) {
    bool refused = false;
    if (spare) {
      spare.reset();
      if (UniqueFd client(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); client) {
        Session::refuse(std::move(client));
        refused = true;
      }
      spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    refusals.write("OEBridge.pop3Proxy.accept", std::string("cannot accept a connection: ") + std::strerror(error) +
                                                    (refused ? "; it was told the proxy is busy" : ""));
    // Another thread may have taken the freed descriptor: wait a little
    // rather than spin on a connection that cannot be accepted.
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void run(const std::stop_token& stop) {
    // Stopping wakes the poll below.
    std::stop_callback wakeUp(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        writeLog("OEBridge.pop3Proxy.accept", std::string("poll: ") + std::strerror(errno));
        return;
      }
      if (fds[1].revents || stop.stop_requested()) return;
      UniqueFd client(::accept4(fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
          refuseWithoutDescriptors(error);
        } else if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED) {
          refusals.write("OEBridge.pop3Proxy.accept", std::string("cannot accept a connection: ") + std::strerror(error));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      if (sessions->load() >= options.maxSessions) {
        Session::refuse(std::move(client));
        refusals.write("OEBridge.pop3Proxy.accept", "refused a connection: " + std::to_string(options.maxSessions) +
                                                        " sessions already run");
        continue;
      }
      const int one = 1;
      ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::shared_ptr<Session> session;
      try {
        // The session copies the options; it keeps the group, not the socket.
        session = std::make_shared<Session>(std::move(client), options, SessionSlot(sessions), group, tls);
        const bool started = SessionThreads::instance().start(*group, [session] {
          try {
            session->run();
          } catch (const std::exception& e) {
            writeLog("OEBridge.pop3Proxy.session", e.what());
          } catch (...) {
            writeLog("OEBridge.pop3Proxy.session", "unknown failure");
          }
        });
        if (!started) {
          session->turnAway();
          refusals.write("OEBridge.pop3Proxy.accept", "cannot start a session: no thread for it");
        }
      } catch (const std::exception& e) {
        if (session) session->turnAway();
        refusals.write("OEBridge.pop3Proxy.accept", std::string("cannot start a session: ") + e.what());
      }
    }
  }
};

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::size_t defaultMaxSessions() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  constexpr std::uint64_t kMost = 1024;
  const std::uint64_t descriptors = limit.rlim_cur == RLIM_INFINITY ? kMost * 4 : limit.rlim_cur;
  const std::uint64_t headroom = std::min<std::uint64_t>(descriptors / 2, 64);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>((descriptors - headroom) / 3, 1, kMost));
}

Pop3Proxy::Pop3Proxy(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}

Pop3Proxy::~Pop3Proxy() {
  bool stopped = false;
  {
    std::lock_guard lock(listener_->mu);
    stopped = listener_->stopped;
  }
  // After stop() had its bound, a thread still in an engine call is left to
  // end when its call returns; those that have ended are joined here.
  stop(stopped ? std::chrono::milliseconds(0) : listener_->options.stopTimeout);
}

Result<std::unique_ptr<Pop3Proxy>> Pop3Proxy::start(const ProxyOptions& options) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  const std::string where = options.listen.host + ":" + std::to_string(options.listen.port);
  if (::getaddrinfo(options.listen.host.c_str(), std::to_string(options.listen.port).c_str(), &hints, &ai) != 0)
    return makeError(Error::Code::kInvalidArgument, "not a numeric address: " + where);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(ai, ::freeaddrinfo);
  // A proxy open to the network would let anyone make this machine connect
  // anywhere: the mail program is on this machine, so loopback it is.
  if (!isLoopback(ai->ai_addr)) return makeError(Error::Code::kInvalidArgument, "not a loopback address: " + where);

  auto listener = std::make_unique<Listener>();
  listener->options = options;
  if (!options.certificateFolder.empty()) {
    // Without a certificate the proxy still serves mail programs that log
    // in plainly on this machine.
    auto certificate = loadOrCreateCertificate(options.certificateFolder);
    Result<std::shared_ptr<ClientTlsContext>> context =
        certificate ? ClientTlsContext::create(*certificate) : Result<std::shared_ptr<ClientTlsContext>>(certificate.error());
    if (certificate && !certificate->replaced.empty())
      writeLog("OEBridge.pop3Proxy.certificate", "made a new certificate for STLS (" + certificate->replaced +
                                                     "): mail programs must pin its new fingerprint");
    if (context) listener->tls = std::move(*context);
    else writeLog("OEBridge.pop3Proxy.certificate", "no STLS: " + context.error().message);
  }
  if (listener->options.maxSessions == 0) listener->options.maxSessions = defaultMaxSessions();
  // Non-blocking: a connection reset between poll() and accept() must not
  // hold up the listener (and with it stopListening()).
  listener->fd.reset(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  listener->wake.reset(::eventfd(0, EFD_CLOEXEC));
  listener->spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int one = 1;
  if (!listener->fd || !listener->wake || !listener->spare || !listener->group->valid() ||
      ::setsockopt(listener->fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener->fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(listener->fd.get(), SOMAXCONN) != 0)
    return makeError(Error::Code::kUnavailable, "cannot listen on " + where + ": " + std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener->fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  listener->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  try {
    listener->thread = std::jthread([l = listener.get()](std::stop_token stop) { l->run(stop); });
  } catch (const std::exception& e) {
    return makeError(Error::Code::kUnavailable, std::string("cannot start the listener: ") + e.what());
  }
  return std::unique_ptr<Pop3Proxy>(new Pop3Proxy(std::move(listener)));
}

std::uint16_t Pop3Proxy::port() const { return listener_->port; }

bool Pop3Proxy::listening() const {
  std::lock_guard lock(listener_->mu);
  return listener_->thread.joinable();
}

void Pop3Proxy::stopListening() {
  std::lock_guard lock(listener_->mu);
  if (!listener_->thread.joinable()) return;
  listener_->thread.request_stop();
  listener_->thread.join();
  listener_->fd.reset();
}

bool Pop3Proxy::stop(std::chrono::milliseconds bound) {
  stopListening();
  {
    std::lock_guard lock(listener_->mu);
    listener_->stopped = true;
  }
  listener_->group->raise();
  return SessionThreads::instance().stop(*listener_->group, bound);
}

std::size_t Pop3Proxy::sessions() const { return listener_->sessions->load(); }

std::size_t Pop3Proxy::activeSessions() {
  std::lock_guard lock(tally().mu);
  return tally().count;
}

bool Pop3Proxy::waitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(tally().mu);
  return tally().cv.wait_for(lock, timeout, [] { return tally().count == 0; });
}

}  // namespace ostrella::oe
