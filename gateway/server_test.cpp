// The service's HTTP edge in process, driven by raw sockets: body limits,
// framing errors, pipelining, time-outs and slow clients.
#include "gateway/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/soap_client.h"

namespace ostrella::gateway {
namespace {

using namespace std::chrono_literals;

// The body limit each test's service gets unless its options set another, so the 413 texts below
// quote 4096.
constexpr std::size_t kLimit = 4096;

// An answer as the client reads it.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One TCP connection to the service; every read is bounded.
class RawClient {
 public:
  // Connects to IPv4 loopback; a failed connect is recorded, not thrown, so a test can assert
  // connected(), and fd_ is closed by the destructor either way.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `bytes`; false once the service has closed or reset.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a connection the service has closed fail with an error
      // instead of raising SIGPIPE and ending the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer (read by its Content-Length); nullopt when the
  // connection ends first or nothing complete comes within `bound`.
  std::optional<Answer> readAnswer(std::chrono::milliseconds bound = 10s) {
    // One deadline for the whole answer, not per read, so a service that sends a byte now and then
    // still fails within it.
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // Parse before reading: one earlier fill may have brought several pipelined answers, and the
      // later ones are already buffered.
      if (auto answer = takeAnswer()) return answer;
      if (!fill(until)) return std::nullopt;
    }
  }

  // True when the service ends the connection within `bound` (whatever
  // it still sends first is dropped).
  bool closedByPeer(std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (fill(until)) buffer_.clear();
    // fill returns false both at time-out and at end of connection; only eof_ tells them apart, so
    // a connection still open after `bound` gives false.
    return eof_;
  }

 private:
  // Reads what is there into the buffer; false at the end of the
  // connection or of the time.
  bool fill(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Under one millisecond left truncates to 0 and counts as time up, which keeps poll from being
    // called with 0 and returning at once forever.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll time-out or error returns false without setting eof_, so the connection is still
    // treated as open.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // recv returns 0 on an orderly close and -1 on a reset; both count as the end, and every later
    // fill returns false at once.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<Answer> takeAnswer() {
    auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Answer a;
    a.head = buffer_.substr(0, end + 2);
    // Only a head that starts "HTTP/1.1 " with a three-digit status is parsed; anything else stays
    // buffered and readAnswer keeps filling until its time runs out. For "HTTP/1.1 413 Payload Too
    // Large", substr(9, 3) is "413".
    if (a.head.rfind("HTTP/1.1 ", 0) != 0 || a.head.size() < 12) return std::nullopt;
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t length = 0;
    std::string lower = a.head;
    // A lowercased copy lets the field name match in any case; at + 17 skips the 17 characters of
    // "\r\ncontent-length:", and stoul skips the space after it.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    // Without a Content-Length the length stays 0, as for the interim 100 Continue. With the head
    // ending at 120 and a length of 50, 174 bytes must be buffered before the answer is taken; the
    // rest stays for the next pipelined answer.
    if (buffer_.size() < end + 4 + length) return std::nullopt;
    a.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return a;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// The service on a free loopback port with an in-memory store, served by
// a thread of the test until the end.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    // Port 0 lets bind pick a free port, which bind returns and port_ keeps.
    options.port = 0;
    // Only a value still equal to the default is replaced, so a test that sets its own limit keeps
    // it.
    if (options.maxRequestBytes == ServerOptions{}.maxRequestBytes) options.maxRequestBytes = kLimit;
    auto opened = VoteStore::open(":memory:");
    ASSERT_TRUE(opened.ok());
    store_ = std::move(*opened);
    server_ = std::make_unique<Server>(*store_, options);
    auto bound = server_->bind();
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    port_ = *bound;
    // run blocks until stop, so it gets a thread of its own that TearDown stops and joins.
    runner_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    // After a join, or when start failed before the thread began, runner_ is not joinable and this
    // does nothing, so TearDown may be called by hand and again by the framework.
    if (runner_.joinable()) {
      server_->stop();
      runner_.join();
    }
  }

  static std::string post(std::string_view body, std::string_view extraHeaders = "") {
    return "POST /gateway/optoutnotifier.asmx HTTP/1.1\r\nHost: t\r\nContent-Type: text/xml\r\n" +
           std::string(extraHeaders) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }

  static std::string isItemSpamEnvelope(std::string_view list) {
    soap::Operation op;
    op.name = op.requestElement = "isItemSpam";
    op.elementNamespace = kServiceNamespace;
    op.parameters = {"queryList"};
    return soap::buildRequest(op, {std::string(list)}).valueOr("");
  }

  std::unique_ptr<VoteStore> store_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  int port_ = 0;
};

TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefusedBeforeItEnds) {
  start();
  const std::string head =
      "POST /gateway/optoutnotifier.asmx HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string smallChunks;
  // sent takes 0, 512, …, 4096: nine chunks of hex 200 (512) bytes, 4608 bytes in all, past the
  // 4096 limit.
  for (std::size_t sent = 0; sent <= kLimit; sent += 512) smallChunks += "200\r\n" + std::string(512, 'x') + "\r\n";
  struct {
    std::string_view what;
    std::string bytes;  // never the final chunk: the body does not end
  } cases[] = {
      {"one chunk announced larger than the limit", "2000\r\n" + std::string(100, 'x')},
      {"a chunk size past 64 bits", "1" + std::string(20, '0') + "\r\n"},
      {"small chunks that add up past the limit", smallChunks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port_);
    ASSERT_TRUE(client.send(head + c.bytes));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    // The 413 for a POST is errorResponse's SOAP fault, which names options.maxRequestBytes.
    EXPECT_NE(answer->body.find("request larger than 4096 bytes"), std::string::npos) << answer->body;
    // A failed request is answered with close set, so the service shuts its side and lingers
    // before closing.
    EXPECT_TRUE(client.closedByPeer());
  }
  // Within the limit a chunked request is served.
  RawClient client(port_);
  std::string envelope = isItemSpamEnvelope("'a.example'");
  char size[16];
  // The envelope is cut into two chunks: the first sized in hex with a chunk extension, the second
  // "a", that is 10 bytes, then the last chunk with a trailer field; the reader must skip both the
  // extension and the trailer.
  std::snprintf(size, sizeof size, "%zx", envelope.size() - 10);
  ASSERT_TRUE(client.send(head + size + ";ext=1\r\n" + envelope.substr(0, envelope.size() - 10) + "\r\n" + "a\r\n" +
                          envelope.substr(envelope.size() - 10) + "\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find(">false<"), std::string::npos) << answer->body;
}

TEST_F(ServerTest, ConflictingBodyLengthsAreRefused) {
  start();
  struct {
    std::string_view what;
    std::string_view headers;
  } cases[] = {
      {"two equal Content-Length", "Content-Length: 5\r\nContent-Length: 5\r\n"},
      {"two different Content-Length", "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {"a Content-Length list", "Content-Length: 5, 5\r\n"},
      {"Content-Length with Transfer-Encoding", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"Transfer-Encoding with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"a coding after chunked", "Transfer-Encoding: chunked, gzip\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port_);
    ASSERT_TRUE(client.send("POST /gateway/optoutnotifier.asmx HTTP/1.1\r\nHost: t\r\n" + std::string(c.headers) +
                            "\r\n5\r\nhello\r\n0\r\n\r\n"));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(ServerTest, ImpossibleContentLengthIsAnsweredAtOnce) {
  start();
  struct {
    std::string_view length;
    int status;
  } cases[] = {
      {"4097", 413},  // one over the limit
      {"99999999999999999999999999", 413},
      {"abc", 400},
      {"-1", 400},
      {"+5", 400},
      {"0x10", 400},
      {"", 400},
  };
  // "4097" is one over the limit; the 26-digit value overflows any integer and must still give
  // 413, not 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    RawClient client(port_);
    // The head alone: the answer must not wait for a body.
    ASSERT_TRUE(client.send("POST /gateway/optoutnotifier.asmx HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                            std::string(c.length) + "\r\n\r\n"));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  RawClient client(port_);
  // Three requests in one send: what the reader has not used stays in pending_ and is taken up by
  // waitForRequest after each answer, without a new read. The third sets Host to check that the
  // description's endpoint follows the Host field.
  ASSERT_TRUE(client.send("GET /support HTTP/1.1\r\nHost: t\r\n\r\n" + post(isItemSpamEnvelope("'a.example'")) +
                          "GET /gateway/optoutnotifier.asmx?WSDL HTTP/1.1\r\nHost: pipe.example\r\n\r\n"));
  auto first = client.readAnswer();
  auto second = client.readAnswer();
  auto third = client.readAnswer();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("<h1>Ostrella support</h1>"), std::string::npos);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("isItemSpamResult"), std::string::npos) << second->body;
  EXPECT_EQ(third->status, 200);
  EXPECT_NE(third->body.find("http://pipe.example/gateway/optoutnotifier.asmx"), std::string::npos);
  // The connection stays open for more.
  ASSERT_TRUE(client.send("GET /support/tutorial.htm HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto fourth = client.readAnswer();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 200);
}

TEST_F(ServerTest, SlowClientsDoNotHoldTheService) {
  ServerOptions options;
  options.threads = 4;
  // 80 slow clients against 4 threads: if a connection waiting for its client held a thread, the
  // normal client below could not be served.
  options.requestTimeout = 1s;
  start(options);
  // More slow clients than threads, each sending a header line far more
  // often than any read time-out but never ending its request.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->connected());
  }
  struct Dribble {
    std::atomic<bool> done = false;
    std::thread thread;
    // Joined before `slow`, which is declared earlier, is destroyed, even when an ASSERT returns
    // early.
    ~Dribble() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } dribble;
  dribble.thread = std::thread([&] {
    for (int line = 0; !dribble.done; ++line) {
      for (auto& s : slow) {
        // The request line, then a header line every 100 ms; the deadline runs from the first
        // byte, so steady traffic still ends at 1 s. send's result is ignored, as the service
        // closes these connections while the thread still writes.
        s->send(line == 0 ? "POST /gateway/optoutnotifier.asmx HTTP/1.1\r\n" : "X-Slow: " + std::to_string(line) + "\r\n");
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  SoapClient normal;
  normal.setTimeouts(5s, 5s);
  ASSERT_TRUE(normal.ConnectorProperty("ProxyServer", "").ok());
  auto init = normal.MSSoapInit("http://127.0.0.1:" + std::to_string(port_) + "/gateway/optoutnotifier.asmx?WSDL");
  ASSERT_TRUE(init.ok()) << init.error().message;
  // The normal client must get through its 5 s time-outs while all 80 slow requests are still
  // open.
  auto spam = normal.isItemSpam("'a.example'");
  ASSERT_TRUE(spam.ok()) << spam.error().message;
  EXPECT_FALSE(*spam);

  // Each slow request is cut off at its deadline.
  for (auto& s : slow) {
    auto answer = s->readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 408);
    // After the 408 the service lingers for min(2000 ms, requestTimeout 1000 ms) = 1000 ms, then
    // closes, well within the 10 s bound.
    EXPECT_TRUE(s->closedByPeer());
  }
}

TEST_F(ServerTest, ContinueIsSentBeforeTheBody) {
  start();
  RawClient client(port_);
  std::string envelope = isItemSpamEnvelope("'a.example'");
  std::string request = post(envelope, "Expect: 100-continue\r\n");
  // The head alone is sent, so the 100 must come before any body byte; it is read as an answer
  // with an empty body.
  ASSERT_TRUE(client.send(request.substr(0, request.size() - envelope.size())));
  auto interim = client.readAnswer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send(envelope));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // Too large: refused without the 100.
  RawClient big(port_);
  // 5000 is over the 4096 limit: process checks for a failed reader before the continue step, so
  // the 413 is sent and no 100.
  ASSERT_TRUE(big.send("POST /gateway/optoutnotifier.asmx HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                       "Content-Length: 5000\r\n\r\n"));
  auto refused = big.readAnswer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST_F(ServerTest, IdleConnectionsAreClosedAfterTheKeepAliveTime) {
  ServerOptions options;
  // After the answer, waitForRequest arms the 200 ms keep-alive timer; with no further request the
  // timer closes the connection.
  options.keepAliveTimeout = 200ms;
  start(options);
  RawClient client(port_);
  ASSERT_TRUE(client.send("GET /support HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(client.closedByPeer());
}

}  // namespace
}  // namespace ostrella::gateway

namespace ostrella::gateway {
namespace {

std::string hamEnvelope(std::string_view member) {
  soap::Operation op;
  op.name = op.requestElement = "ReportHAM";
  op.elementNamespace = kServiceNamespace;
  op.parameters = {"memberID", "queryList"};
  return soap::buildRequest(op, {std::string(member), "'a.example'"}).valueOr("");
}

// X-Real-IP names the client only when a trusted proxy sends it: a client
// that writes the field itself cannot slip past the per-address limit.
TEST_F(ServerTest, TheClientAddressComesFromXRealIpOnlyFromATrustedProxy) {
  struct {
    std::string name;
    std::vector<std::string> trusted;
    bool secondAccepted;
  } cases[] = {
      {"no trusted proxy: both reports are from 127.0.0.1", {}, false},
      {"another proxy is trusted", {"10.0.0.1"}, false},
      {"127.0.0.1 is trusted: two addresses", {"127.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's server before start replaces it.
    TearDown();
    ServerOptions options;
    options.trustedProxies = c.trusted;
    // One report per address in the window: a second report from the same address is refused,
    // which the test expects as 500.
    options.service.limits = {.perMember = 0, .perAddress = 1, .windowSeconds = 3600};
    start(options);
    int status[2] = {};
    for (int i = 0; i < 2; ++i) {
      RawClient client(port_);
      ASSERT_TRUE(client.send(post(hamEnvelope("m" + std::to_string(i)),
                                   "X-Real-IP: 192.0.2." + std::to_string(i + 1) + "\r\n")));
      auto answer = client.readAnswer();
      ASSERT_TRUE(answer);
      status[i] = answer->status;
    }
    EXPECT_EQ(status[0], 200);
    EXPECT_EQ(status[1], c.secondAccepted ? 200 : 500);
  }
}

}  // namespace
}  // namespace ostrella::gateway
