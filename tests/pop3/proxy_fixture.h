// What the proxy tests share: a stand-in spam engine registered under the
// engine's ProgID, a small POP3 client, generated messages, and a proxy
// started on a free loopback port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oe_bridge/pop3_proxy.h"
#include "platform/unique_fd.h"

namespace ostrella::testing {

inline constexpr std::string_view kSpamMarker = "BUY-NOW-SPAM-MARKER";
inline constexpr std::string_view kTag = "[Ostrella]";

// The stand-in engine: tags the first Subject line of any message that holds
// kSpamMarker, the way the real engine tags spam.
class FakeEngine {
 public:
  enum class Mode { kTagMarked, kFail, kHang };
  explicit FakeEngine(Mode mode = Mode::kTagMarked);
  // Unregisters the class and lets any hanging call return.
  ~FakeEngine();
  int calls() const;
  // The texts it was asked about, in order.
  std::vector<std::string> seen() const;
  // Objects created so far.
  int objects() const;
  // Ends the objects created so far the way a killed engine process ends
  // them: each of their calls fails with kUnavailable from now on. Objects
  // created later work.
  void killObjects();
  // Lets hanging calls return and answers normally from now on.
  void recover();
  // From now on every call but the first waits (at most 30 s) until
  // `company` calls are in flight at once, or `total` calls have started;
  // then it answers as usual. A proxy that judges one message at a time
  // waits out the bound on every call.
  void requireCompany(int company, int total);
  // The most calls in flight at once, and how many waited out the bound.
  int peakInFlight() const;
  int waitedOut() const;
};

// Returns `text` as the real engine would tag it: the tag appended to the
// first line that begins (ASCII case ignored) with "Subject:".
std::string tagSubject(std::string_view text);

// Starts a proxy on 127.0.0.1, port 0.
std::unique_ptr<oe::Pop3Proxy> startProxy(oe::ProxyOptions options = {});
// Options for a proxy that judges each message when the client asks for it
// and sends the server nothing of its own (no read-ahead).
oe::ProxyOptions withoutReadAhead();

// A blocking POP3 client with a 30 s bound on every wait.
class Pop3Client {
 public:
  Pop3Client(std::uint16_t port, std::string_view host = "127.0.0.1");
  ~Pop3Client();
  Pop3Client(const Pop3Client&) = delete;
  Pop3Client& operator=(const Pop3Client&) = delete;

  bool send(std::string_view bytes);
  // One line with its line end; "" when the peer closed or on time-out.
  std::string readLine();
  // A multi-line body as sent, through its "." line; "" on close.
  std::string readBody();
  // Everything until the peer closes.
  std::string readToClose();
  // Whether the peer has closed (reads nothing more within the bound).
  bool closedByPeer();
  // Sends a command line and returns the status line of its answer.
  std::string command(std::string_view line);
  // USER/PASS; true when both answers are "+OK".
  bool login(std::string_view user, std::string_view password);
  void close();

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

// `count` messages from a fixed seed: 8-bit bytes, NULs, lines beginning
// with ".", long lines, bare LF and CR; some without a Subject header, some
// holding kSpamMarker.
std::vector<std::string> generateMessages(int count, unsigned seed = 1);

// A server on a free 127.0.0.1 port that takes one connection, runs
// `serve` on it on a thread of its own and closes it.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int fd)> serve);
  // Stops listening (a connection never made ends the thread) and joins.
  ~OneConnectionServer();
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;
  std::uint16_t port() const { return port_; }

  static void sendAll(int fd, std::string_view s);
  // One line with its line end, read a byte at a time (nothing after it is
  // taken from the socket); what came when the peer closed.
  static std::string readLine(int fd);

 private:
  std::uint16_t port_ = 0;  // before listen_: set while it is made
  UniqueFd listen_;
  std::thread thread_;
};

// File descriptors of this process (threads: testing::threadCount()).
int openDescriptors();

}  // namespace ostrella::testing
