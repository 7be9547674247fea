// Shared pieces of the proxy tests.
#include "tests/pop3/proxy_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "oe_bridge/pop3_proxy.h"
#include "tests/support/silent_server.h"
#include "platform/ascii.h"
#include "platform/automation.h"

namespace ostrella::testing {

namespace {

// Process-wide state shared by every FakeEngineObject and by the FakeEngine that configures them;
// every field is read and written only under mu, and cv wakes calls that wait for company or for
// release.
struct EngineState {
  std::mutex mu;
  std::condition_variable cv;
  FakeEngine::Mode mode = FakeEngine::Mode::kTagMarked;
  bool released = false;
  std::vector<std::string> seen;
  int objects = 0;
  int killedBelow = 0;  // objects numbered below this are dead
  int company = 0, total = 0;  // requireCompany
  // inFlight counts calls between entry and return and peak is its highest value; started counts
  // calls since the last reset; waitedOut counts company waits that ran out; gatherings rises each
  // time a call finds `company` calls in flight together.
  int inFlight = 0, peak = 0, started = 0, waitedOut = 0, gatherings = 0;
};

// A function-local static is built on first use, so every object, factory and FakeEngine refers to
// this one instance.
EngineState& engineState() {
  static EngineState state;
  return state;
}

class FakeEngineObject : public automation::Dispatch {
 public:
  FakeEngineObject() {
    {
      auto& s = engineState();
      std::lock_guard lock(s.mu);
      // Numbers follow creation order from 0 after each FakeEngine reset, which is what
      // killObjects compares against.
      number_ = s.objects++;
    }
    addMember("checkForSpam", {{automation::ParamType::kString}},
              [this](std::vector<automation::Variant>& args) -> Result<automation::Variant> {
                auto& s = engineState();
                std::unique_lock lock(s.mu);
                // A dead object fails before anything is counted, so its calls never reach seen,
                // inFlight or started.
                if (number_ < s.killedBelow)
                  return makeError(Error::Code::kUnavailable, "the object's server has gone away");
                const std::string text = args[0].asString();
                s.seen.push_back(text);
                ++s.inFlight;
                s.peak = std::max(s.peak, s.inFlight);
                // Only the first call since requireCompany or the FakeEngine constructor reset
                // started skips the wait below.
                const bool first = s.started++ == 0;
                // The company met releases every call then waiting.
                if (s.company > 0 && s.inFlight >= s.company) ++s.gatherings;
                // Wakes waiting calls so they re-check their condition against the new inFlight,
                // started and gatherings.
                s.cv.notify_all();
                // Example with company 3: call 1 runs on; call 2 waits; call 3 brings inFlight to
                // 3, bumps gatherings and needs no wait, and call 2 wakes because gatherings
                // differs from the value it captured.
                if (s.company > 0 && !first) {
                  const int gathering = s.gatherings;
                  const bool met = s.cv.wait_for(lock, std::chrono::seconds(30), [&] {
                    return s.gatherings != gathering || s.inFlight >= s.company || s.started >= s.total;
                  });
                  if (!met) ++s.waitedOut;
                }
                // Declared after the lock, so it is destroyed first and the decrement happens
                // under mu on every return path, the failure and hang paths included.
                struct Leave {
                  EngineState& state;
                  ~Leave() { --state.inFlight; }
                } leave{s};
                switch (s.mode) {
                  case FakeEngine::Mode::kFail:
                    return makeError("engine failure for the test");
                  case FakeEngine::Mode::kHang:
                    // No time bound: waits until recover or the FakeEngine destructor sets
                    // released; the wait gives up mu meanwhile, so accessors and other calls go
                    // on.
                    s.cv.wait(lock, [&] { return s.released; });
                    return automation::Variant(text);
                  case FakeEngine::Mode::kTagMarked:
                    break;
                }
                // Texts without the marker come back byte for byte; marked ones get the tag
                // through tagSubject.
                if (text.find(kSpamMarker) == std::string::npos) return automation::Variant(text);
                return automation::Variant(tagSubject(text));
              });
  }

 private:
  int number_ = 0;
};

constexpr int kWaitMs = 30000;

}  // namespace

// Resets the shared counts so nothing carries over from an earlier engine, then registers a
// factory that builds a fresh object on each creation request for the engine's ProgID.
FakeEngine::FakeEngine(Mode mode) {
  auto& s = engineState();
  {
    std::lock_guard lock(s.mu);
    s.mode = mode;
    s.released = false;
    s.seen.clear();
    s.objects = 0;
    s.killedBelow = 0;
    s.company = s.total = s.inFlight = s.peak = s.started = s.waitedOut = 0;
  }
  automation::registerClass(oe::kEngineProgId, "",
                            []() -> Result<automation::ObjectRef> { return automation::ObjectRef(std::make_shared<FakeEngineObject>()); });
}

FakeEngine::~FakeEngine() {
  // Unregistering comes first, so no new object can be made while hanging calls are being let go.
  automation::unregisterClass(oe::kEngineProgId);
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  s.released = true;
  s.cv.notify_all();
}

int FakeEngine::calls() const {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  return static_cast<int>(s.seen.size());
}

int FakeEngine::objects() const {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  return s.objects;
}

void FakeEngine::killObjects() {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  // Every object numbered so far fails from now on; objects made later get numbers at or above
  // killedBelow and keep working.
  s.killedBelow = s.objects;
}

void FakeEngine::recover() {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  s.mode = Mode::kTagMarked;
  s.released = true;
  s.cv.notify_all();
}

void FakeEngine::requireCompany(int company, int total) {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  s.company = company;
  s.total = total;
  // Resetting started makes the next call the "first" one that does not wait; inFlight is kept, so
  // calls already running still count as company.
  s.started = 0;
  s.peak = 0;
}

int FakeEngine::peakInFlight() const {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  return s.peak;
}

int FakeEngine::waitedOut() const {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  return s.waitedOut;
}

std::vector<std::string> FakeEngine::seen() const {
  auto& s = engineState();
  std::lock_guard lock(s.mu);
  return s.seen;
}

// Scans only CR LF terminated lines, body included, so a body line starting with "Subject:" is
// tagged when no header has one. Example: "Subject: hi\r\n\r\nx" becomes "Subject:
// hi[Ostrella]\r\n\r\nx".
std::string tagSubject(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) break;  // the piece after the last CR LF is never a line
    // substr clips at the end of the text; for a line shorter than 8 bytes the piece spans the CR
    // LF and so never matches.
    if (ascii::upper(text.substr(pos, 8)) == "SUBJECT:") {
      std::string out(text);
      out.insert(eol, kTag);
      return out;
    }
    pos = eol + 2;
  }
  return std::string(text);
}

std::unique_ptr<oe::Pop3Proxy> startProxy(oe::ProxyOptions options) {
  // Port 0 lets the system pick a free port; any listen address in the options is overridden.
  options.listen = {"127.0.0.1", 0};
  auto proxy = oe::Pop3Proxy::start(options);
  // A proxy that cannot start throws, so the test fails where the proxy is made.
  if (!proxy) throw std::runtime_error(proxy.error().message);
  return std::move(*proxy);
}

oe::ProxyOptions withoutReadAhead() {
  oe::ProxyOptions options;
  options.readAhead = 0;
  return options;
}

Pop3Client::Pop3Client(std::uint16_t port, std::string_view host) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const std::string h(host);
  // Any ':' marks an IPv6 literal, given without brackets; the socket family then follows the
  // address built.
  if (h.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    ::inet_pton(AF_INET, h.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Closing before the throw matters because the destructor never runs for an object whose
    // constructor threw.
    close();
    throw std::runtime_error("cannot connect to the proxy");
  }
}

Pop3Client::~Pop3Client() { close(); }

void Pop3Client::close() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 makes a second close, such as the destructor's after an explicit close, do nothing.
  fd_ = -1;
}

bool Pop3Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; partial
    // sends are resumed from where they stopped.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Pop3Client::fill() {
  pollfd p{fd_, POLLIN, 0};
  // False on time-out, poll error, peer close or recv error; each success appends one recv of up
  // to 64 KiB.
  if (::poll(&p, 1, kWaitMs) <= 0) return false;
  char buf[65536];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Pop3Client::readLine() {
  for (;;) {
    // Bytes after the LF stay in buffer_ for the next read; on failure a partial line also stays
    // there.
    if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (!fill()) return {};
  }
}

std::string Pop3Client::readBody() {
  std::size_t from = 0;
  for (;;) {
    // An empty multi-line answer is just the "." line, with no leading CR LF for the search below
    // to find.
    if (buffer_.starts_with(".\r\n")) {
      buffer_.erase(0, 3);
      return ".\r\n";
    }
    if (const auto end = buffer_.find("\r\n.\r\n", from); end != std::string::npos) {
      std::string body = buffer_.substr(0, end + 5);
      buffer_.erase(0, end + 5);
      return body;
    }
    // Restarting 4 bytes before the old end finds a 5-byte terminator split across receives: if
    // the buffer ended "\r\n.\r" and "\n" arrives, the search starts at that "\r".
    from = buffer_.size() >= 4 ? buffer_.size() - 4 : 0;
    if (!fill()) return {};
  }
}

std::string Pop3Client::readToClose() {
  while (fill()) {
  }
  // Returns earlier leftovers too and leaves the buffer empty.
  return std::exchange(buffer_, {});
}

bool Pop3Client::closedByPeer() {
  // Unread bytes mean the peer still sent something, so it does not count as closed.
  if (!buffer_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) <= 0) return false;
  char c;
  // True only on end of stream or error; a byte that does arrive is consumed and the answer is
  // false, as it is on time-out.
  return ::recv(fd_, &c, 1, 0) <= 0;
}

std::string Pop3Client::command(std::string_view line) {
  // Only the status line is read; a multi-line body that follows stays buffered for readBody.
  if (!send(std::string(line) + "\r\n")) return {};
  return readLine();
}

bool Pop3Client::login(std::string_view user, std::string_view password) {
  // && stops before PASS when USER is refused.
  return command("USER " + std::string(user)).starts_with("+OK") &&
         command("PASS " + std::string(password)).starts_with("+OK");
}

std::vector<std::string> generateMessages(int count, unsigned seed) {
  std::mt19937 rng(seed);
  // Values in 0..n-1 by modulo; with a fixed seed every run yields the same messages.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string m = "From: sender" + std::to_string(i) + "@example.org\r\nTo: alice@example.net\r\n";
    const int kind = i % 5;  // 0..1 good with Subject, 2 spam, 3 no Subject, 4 spam with a NUL
    // The header's case is chosen at random, exercising the case-insensitive match in tagSubject.
    if (kind != 3) m += (pick(2) ? "Subject: message " : "SUBJECT: message ") + std::to_string(i) + "\r\n";
    m += "Message-ID: <" + std::to_string(i) + "@example.org>\r\n\r\n";
    const int lines = 1 + pick(60);
    for (int l = 0; l < lines; ++l) {
      std::string line;
      switch (pick(8)) {
        case 0:
          // One to three leading dots, each such line needing dot-stuffing on the wire.
          line = "." + std::string(static_cast<std::size_t>(pick(3)), '.') + "dot line";
          break;
        case 1:
          // Between 2000 and 10999 copies of one lowercase letter.
          line = std::string(static_cast<std::size_t>(2000 + pick(9000)), static_cast<char>('a' + pick(26)));
          break;
        case 2:
          // Forty bytes in 128..255.
          for (int b = 0; b < 40; ++b) line.push_back(static_cast<char>(128 + pick(128)));
          break;
        case 3:
          line = "bare\nLF and bare\rCR inside";
          break;
        case 4:
          line = "Subject: a forwarded subject in the body";
          break;
        default:
          line = "plain text line " + std::to_string(pick(100000));
      }
      m += line + "\r\n";
    }
    if (kind == 2 || kind == 4) m += std::string(kSpamMarker) + " visit example.com\r\n";
    // The explicit length of 12 keeps the NUL and the text after it, which the C string literal
    // alone would end at.
    if (kind == 4) m += std::string("a NUL \0 byte", 12) + "\r\n";
    // About one message in four ends with bytes after its last CR LF.
    if (pick(4) == 0) m += "last line without line end";
    out.push_back(std::move(m));
  }
  return out;
}

OneConnectionServer::OneConnectionServer(std::function<void(int fd)> serve) : listen_(listenOnLoopback(port_)) {
  // If accept fails, as it does after the destructor shuts the socket down, the thread ends
  // without calling serve.
  thread_ = std::thread([this, serve = std::move(serve)] {
    const int fd = ::accept(listen_.get(), nullptr, nullptr);
    if (fd < 0) return;
    serve(fd);
    ::close(fd);
  });
}

OneConnectionServer::~OneConnectionServer() {
  ::shutdown(listen_.get(), SHUT_RDWR);
  // Also waits for serve to finish when a connection was made.
  thread_.join();
}

void OneConnectionServer::sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    // Errors end the send silently; the caller learns nothing.
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string OneConnectionServer::readLine(int fd) {
  std::string line;
  char c;
  // No time bound: blocks until a LF, the peer's close or an error.
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

int openDescriptors() {
  int n = 0;
  // Counts every entry under /proc/self/fd, so comparisons between two calls show descriptors
  // gained or lost.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}


}  // namespace ostrella::testing
