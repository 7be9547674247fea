// The HTTP request reader on its own: pieces of any size, pipelining,
// framing errors and limits.
#include "gateway/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrella::gateway::http {
namespace {

// Small limits, a 256-byte head and a 64-byte body, so each limit case below is reached with a
// short input: 300 bytes of 'a' pass the head limit, and 65 body bytes pass the body limit.
constexpr Limits kSmall{256, 64};

// Feeds `bytes` in pieces of `step` bytes; returns the reader and how many
// bytes it used.
std::pair<RequestReader, std::size_t> readInSteps(std::string_view bytes, std::size_t step, Limits limits = kSmall) {
  RequestReader reader(limits);
  std::size_t used = 0;
  // Feeds one piece at a time and stops at the first complete or failed request, so any bytes
  // after it stay unused and `used` tells how far the reader went.
  while (used < bytes.size()) {
    std::size_t n = reader.feed(bytes.substr(used, std::min(step, bytes.size() - used)));
    used += n;
    if (reader.state() == RequestReader::State::kComplete || reader.state() == RequestReader::State::kFailed) break;
  }
  return {std::move(reader), used};
}

// Each case is fed in pieces of 1 byte, of 7 bytes and all at once, so the one-byte run splits the
// input inside every line ending, chunk size and body byte.
TEST(HttpRequestReaderTest, ReadsARequestInPiecesOfAnySize) {
  struct {
    std::string_view what;
    std::string_view bytes;
    std::string_view body;
  } cases[] = {
      {"Content-Length", "\r\nPOST /a%20b?x=1&y=%3C+%3E HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked with extensions and trailers",
       "POST /a%20b?x=1&y=%3C+%3E HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3;name=value\r\nhel\r\n2 \r\nlo\r\n0\r\nX-Sum: 1\r\n\r\n",
       "hello"},
      {"bare line feeds and the absolute form", "POST http://h:80/a%20b?x=1&y=%3C+%3E HTTP/1.1\nHost:h\nContent-Length:5\n\nhello",
       "hello"},
  };
  // The first case starts with an empty line, which the reader skips while idle. The second has a
  // chunk extension, a blank after a chunk size and a trailer field. The third uses bare LF line
  // ends and an absolute-form target, whose path must still come out as "/a b".
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
      auto [reader, used] = readInSteps(c.bytes, step);
      ASSERT_EQ(reader.state(), RequestReader::State::kComplete) << reader.errorText();
      // Each case holds exactly one request, so the reader takes the whole input and nothing more.
      EXPECT_EQ(used, c.bytes.size());
      Request r = reader.take();
      EXPECT_EQ(r.method, "POST");
      // "%20" becomes a blank in the path, but "+" becomes a blank only when a query value is
      // decoded: "%3C+%3E" gives "< >".
      EXPECT_EQ(r.path, "/a b");
      EXPECT_EQ(r.param("x"), "1");
      EXPECT_EQ(r.param("y"), "< >");
      EXPECT_EQ(r.param("z"), std::nullopt);
      EXPECT_EQ(r.header("host"), "h");
      EXPECT_EQ(r.body, c.body);
      EXPECT_TRUE(r.keepAlive());
      // After take() the reader is idle again, ready for the next request on the same connection.
      EXPECT_EQ(reader.state(), RequestReader::State::kIdle);
    }
  }
}

// One buffer holds three requests. Each feed() must return the length of exactly one request, so
// that removing that prefix leaves the next request at the front. A feed that used bytes of the
// following request would fail the kComplete check on the next pass.
TEST(HttpRequestReaderTest, StopsAtTheEndOfEachPipelinedRequest) {
  std::string first = "GET /one?WSDL HTTP/1.1\r\n\r\n";
  std::string second = "POST /two HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
  std::string third = "GET /three HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  std::string stream = first + second + third;
  RequestReader reader(kSmall);
  std::vector<Request> got;
  std::string_view rest = stream;
  while (!rest.empty()) {
    rest.remove_prefix(reader.feed(rest));
    ASSERT_EQ(reader.state(), RequestReader::State::kComplete);
    got.push_back(reader.take());
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/one");
  // A bare parameter name yields the empty string, not nullopt.
  EXPECT_EQ(got[0].param("WSDL"), "");
  EXPECT_EQ(got[1].body, "ab");
  EXPECT_FALSE(got[2].http11);
  // An HTTP/1.0 request keeps the connection open only when it asks with Connection: keep-alive.
  EXPECT_TRUE(got[2].keepAlive());
}

// Each input either frames its body or head in a way that could be read more than one way, or
// passes a limit. The reader must refuse it with the listed status rather than pick one reading.
// Chunk sizes are hexadecimal: 0x41 is 65, one byte over kSmall's 64-byte body limit, and 0x20
// plus 0x21 is 32 plus 33, also 65.
TEST(HttpRequestReaderTest, RefusesWhatCannotBeReadOneWay) {
  const std::string big(300, 'a');
  struct {
    std::string_view what;
    std::string bytes;
    int status;
  } cases[] = {
      {"two Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"Content-Length and Transfer-Encoding", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", 400},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"length over the limit", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413},
      {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 413},
      {"chunk over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n", 413},
      {"chunks adding up over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') + "\r\n21\r\n", 413},
      {"malformed chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk longer than its size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"carriage return in a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"target without a slash", "GET a HTTP/1.1\r\n\r\n", 400},
      {"request line too long", "GET /" + big + " HTTP/1.1\r\n\r\n", 414},
      {"head too long", "GET / HTTP/1.1\r\nA: " + big + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestReader reader(kSmall);
    // A single feed() of the whole input. The reader stops at the failure, so any bytes after it
    // are simply left unused.
    reader.feed(c.bytes);
    ASSERT_EQ(reader.state(), RequestReader::State::kFailed);
    EXPECT_EQ(reader.errorStatus(), c.status) << reader.errorText();
    // Even on failure, the body kept so far never exceeds the limit.
    EXPECT_LE(reader.current().body.size(), kSmall.maxBodyBytes);
  }
}

TEST(HttpRequestReaderTest, ABodyOverTheLimitIsRefusedWithoutBeingRead) {
  // Chunks of 16 bytes sent one at a time: the reader fails on the chunk
  // that would pass the limit, having kept no more than the limit.
  std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  RequestReader reader(kSmall);
  // The head alone is used in full. awaitingBody() then reports that the head is complete while
  // the chunked body is still open.
  ASSERT_EQ(reader.feed(chunked), chunked.size());
  EXPECT_TRUE(reader.awaitingBody());
  int chunks = 0;
  // The cap of 100 rounds keeps the loop finite even if the reader never fails.
  while (reader.state() == RequestReader::State::kReading && chunks < 100) {
    std::string chunk = "10\r\n" + std::string(16, 'x') + "\r\n";
    reader.feed(chunk);
    ++chunks;
  }
  EXPECT_EQ(reader.state(), RequestReader::State::kFailed);
  EXPECT_EQ(reader.errorStatus(), 413);
  // Four chunks of 16 bytes fill exactly 64 bytes. The fifth chunk would bring the body to 80, so
  // the reader fails on that chunk and the body stays at 64.
  EXPECT_EQ(chunks, 5);
  EXPECT_EQ(reader.current().body.size(), 64u);

  // A declared length over the limit fails on the head, before any body byte.
  RequestReader declared(kSmall);
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
  // feed() returns only the head's length: the 413 is decided on the declared length, and the four
  // body bytes are never taken.
  EXPECT_EQ(declared.feed(head + "body"), head.size());
  EXPECT_EQ(declared.errorStatus(), 413);
}

// The cases show that Connection tokens match without regard to case and also inside a list
// ("upgrade, close"), that HTTP/1.0 closes by default, and that Expect: 100-continue counts only
// for HTTP/1.1.
TEST(HttpRequestReaderTest, KeepAliveAndContinue) {
  struct {
    std::string_view head;
    bool keepAlive;
    bool expectsContinue;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n", true, true},
      {"GET / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RequestReader reader(kSmall);
    reader.feed(c.head);
    ASSERT_EQ(reader.state(), RequestReader::State::kComplete);
    Request r = reader.take();
    EXPECT_EQ(r.keepAlive(), c.keepAlive);
    EXPECT_EQ(r.expectsContinue(), c.expectsContinue);
  }
}

// "+" turns into a blank only when plusIsBlank is set. Malformed escapes such as "%zz" or a
// trailing "%4" pass through unchanged, and hex digits may be upper or lower case.
TEST(HttpRequestReaderTest, PercentDecoding) {
  EXPECT_EQ(percentDecode("a%20b+c", false), "a b+c");
  EXPECT_EQ(percentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(percentDecode("%zz%4", true), "%zz%4");
  EXPECT_EQ(percentDecode("%3c%3E", false), "<>");
}

}  // namespace
}  // namespace ostrella::gateway::http
