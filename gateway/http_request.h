// HTTP/1.1 requests read from a connection's byte stream, one after the
// other: the request line, the header fields and a body framed by
// Content-Length or by chunked transfer coding, each within a limit. The
// reader does no I/O, so it is tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrella::gateway::http {

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  std::string query;   // as sent, after "?"
  bool http11 = true;  // false for HTTP/1.0
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of the first header field `name` (lower case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The decoded value of the first query parameter `name` ("" for a bare
  // name such as "?WSDL"), or nullopt.
  std::optional<std::string> param(std::string_view name) const;
  // Whether the client lets the connection serve another request.
  bool keepAlive() const;
  // Whether the client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const;
};

struct Limits {
  std::size_t maxHeadBytes = 64 * 1024;  // request line plus header fields, and trailers
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

// Reads requests incrementally. feed() stops at the end of each request,
// so the bytes of a pipelined next request stay with the caller.
class RequestReader {
 public:
  enum class State {
    kIdle,      // no byte of a request yet (empty lines before one are skipped)
    kReading,   // within a request
    kComplete,  // a whole request: take() it
    kFailed,    // unreadable or over a limit: answer errorStatus() and close
  };

  explicit RequestReader(Limits limits = {});

  // Reads from `bytes` up to the end of the current request or the first
  // error; returns how many bytes it used.
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  // True once the head is read while the body is still to come.
  bool awaitingBody() const;
  // The request read so far (its head is complete once awaitingBody()).
  const Request& current() const { return request_; }
  // The complete request; the reader starts over for the next one.
  Request take();
  // After kFailed: 400, 413, 414, 431, 501 or 505, and why.
  int errorStatus() const { return errorStatus_; }
  const std::string& errorText() const { return errorText_; }

 private:
  enum class Part { kRequestLine, kHeaders, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers };

  // Collects one line (without CR LF) into line_; false while it needs
  // more bytes or after failing on a line over `bound`.
  bool takeLine(std::string_view bytes, std::size_t& used, std::size_t bound);
  void fail(int status, std::string why);
  void readRequestLine();
  void readHeader();
  void startBody();
  void readChunkSize();
  void finish();

  Limits limits_;
  State state_ = State::kIdle;
  Part part_ = Part::kRequestLine;
  Request request_;
  std::string line_;
  std::size_t headBytes_ = 0;
  std::size_t remaining_ = 0;  // of the body or of the current chunk
  int errorStatus_ = 0;
  std::string errorText_;
};

// `text` with each %XX replaced by its byte (others left as they are), and
// "+" by a blank when `plusIsBlank` (query strings).
std::string percentDecode(std::string_view text, bool plusIsBlank);

}  // namespace ostrella::gateway::http
