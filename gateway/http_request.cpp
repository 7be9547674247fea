// The incremental HTTP/1.1 request reader. Framing follows the strict
// reading of HTTP/1.1: a request whose body length could be read two ways
// (two Content-Length fields, or Content-Length with Transfer-Encoding) is
// refused rather than guessed at, since a front proxy may have guessed the
// other way.
#include "gateway/http_request.h"

#include <cstdint>
#include <limits>

namespace ostrella::gateway::http {

namespace {

// Bound on a chunk-size line or on the line after a chunk's data; these lines do not count toward
// the head limit.
constexpr std::size_t kMaxChunkLine = 4096;

// Token characters for methods and field names: ASCII letters, digits and the listed punctuation.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Folds ASCII only, so other bytes pass unchanged whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around values and list items.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each` with every non-empty, trimmed element of a comma list.
template <class F>
void forEachListItem(std::string_view list, F each) {
  // Empty elements are skipped, so "a, ,b," yields only "a" and "b".
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trimmed(list.substr(0, comma));
    if (!item.empty()) each(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Returns -1 for a non-hex character; callers use the sign to stop scanning or to reject.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// A '%' not followed by two hex digits is kept literally: "a%2Gb" stays as it is, and "%41+" gives
// "A " when plusIsBlank.
std::string percentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plusIsBlank) ? ' ' : c;
  }
  return out;
}

// Returns the first field whose name matches exactly; names are stored lower-cased, so `name` must
// be lower case too.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Decodes each name before comparing, so "a%3Db=1" matches "a=b". A name with no '=' gives an
// empty string, the first match wins, and an absent name gives nullopt.
std::optional<std::string> Request::param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (percentDecode(piece.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : percentDecode(piece.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A "close" token in any Connection field wins. Otherwise HTTP/1.1 persists by default and
// HTTP/1.0 persists only with "keep-alive" in any case.
bool Request::keepAlive() const {
  bool close = false;
  bool keep = false;
  for (const auto& [key, value] : headers) {
    if (key != "connection") continue;
    forEachListItem(value, [&](std::string_view token) {
      close = close || equalsIgnoringCase(token, "close");
      keep = keep || equalsIgnoringCase(token, "keep-alive");
    });
  }
  return !close && (http11 || keep);
}

// Only an HTTP/1.1 request whose first Expect field is "100-continue", in any case, asks for the
// interim response.
bool Request::expectsContinue() const {
  auto expect = header("expect");
  return http11 && expect && equalsIgnoringCase(*expect, "100-continue");
}

RequestReader::RequestReader(Limits limits) : limits_(limits) {}

// True once the head is read while body, chunk or trailer bytes are still due, which is when a 100
// Continue fits.
bool RequestReader::awaitingBody() const {
  return state_ == State::kReading && part_ != Part::kRequestLine && part_ != Part::kHeaders;
}

// Resets every per-request field so that the same reader can parse the next request on the
// connection.
Request RequestReader::take() {
  Request done = std::move(request_);
  request_ = Request{};
  state_ = State::kIdle;
  part_ = Part::kRequestLine;
  line_.clear();
  headBytes_ = 0;
  remaining_ = 0;
  return done;
}

// Once failed, feed consumes nothing more, and errorStatus_ holds the response code.
void RequestReader::fail(int status, std::string why) {
  state_ = State::kFailed;
  errorStatus_ = status;
  errorText_ = std::move(why);
}

// Returns how many bytes were used. Bytes after a complete request are left unused and must be fed
// again after take. Partial lines wait in line_ from one call to the next.
std::size_t RequestReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && (state_ == State::kIdle || state_ == State::kReading)) {
    switch (part_) {
      case Part::kRequestLine:
        // Skipped only while idle; once a request has started, CR and LF belong to its line.
        if (state_ == State::kIdle && (bytes[used] == '\r' || bytes[used] == '\n')) {
          ++used;  // blank lines between requests
          break;
        }
        state_ = State::kReading;
        if (takeLine(bytes, used, limits_.maxHeadBytes)) readRequestLine();
        // The request line shares the head limit, but when it is too long the error is 414 rather
        // than 431.
        if (state_ == State::kFailed && errorStatus_ == 431) errorStatus_ = 414;
        break;
      case Part::kHeaders:
        if (takeLine(bytes, used, limits_.maxHeadBytes)) readHeader();
        break;
      case Part::kBody:
      case Part::kChunkData: {
        // Takes as much as this buffer holds, so a body may arrive across many calls.
        std::size_t n = std::min(remaining_, bytes.size() - used);
        request_.body.append(bytes.data() + used, n);
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          if (part_ == Part::kBody) {
            finish();
          } else {
            part_ = Part::kChunkEnd;
          }
        }
        break;
      }
      case Part::kChunkSize:
        if (takeLine(bytes, used, kMaxChunkLine)) readChunkSize();
        break;
      case Part::kChunkEnd:
        // The line after chunk data must be empty; any bytes there mean the data ran past its
        // declared size.
        if (takeLine(bytes, used, kMaxChunkLine)) {
          if (!line_.empty()) fail(400, "chunk longer than its size");
          line_.clear();
          part_ = Part::kChunkSize;
        }
        break;
      case Part::kTrailers:
        // Trailer fields are read and dropped: nothing here uses them.
        if (takeLine(bytes, used, limits_.maxHeadBytes)) {
          if (line_.empty()) finish();
          line_.clear();
        }
        break;
    }
  }
  return used;
}

// Returns true once a whole line is in line_, without its LF or a final CR. Head lines are counted
// together with all earlier head lines: with a bound of 8192, an 8000-byte request line leaves
// about 190 bytes for headers. Chunk lines are bounded one at a time.
bool RequestReader::takeLine(std::string_view bytes, std::size_t& used, std::size_t bound) {
  std::string_view rest = bytes.substr(used);
  auto newline = rest.find('\n');
  std::size_t length = newline == std::string_view::npos ? rest.size() : newline;
  bool head = part_ == Part::kRequestLine || part_ == Part::kHeaders || part_ == Part::kTrailers;
  std::size_t taken = (head ? headBytes_ : 0) + line_.size() + length;
  // One more byte for the CR of CR LF.
  if (taken > bound + 1) {
    fail(head ? 431 : 400, head ? "request head larger than " + std::to_string(bound) + " bytes" : "chunk line too long");
    return false;
  }
  line_.append(rest.data(), length);
  if (newline == std::string_view::npos) {
    // With no LF yet, all of the rest is kept and the next feed call continues the line.
    used = bytes.size();
    return false;
  }
  used += length + 1;
  // Counts the LF, and also the CR, which is still in line_ at this point.
  if (head) headBytes_ += line_.size() + 1;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

// Splits at the first and the last space; "GET /a HTTP/1.1" gives method GET, target /a and the
// version.
void RequestReader::readRequestLine() {
  std::string_view line = line_;
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return fail(400, "malformed request line");
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  if (!isToken(method) || target.empty()) return fail(400, "malformed request line");
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(400, "malformed request target");
  }
  // Only versions 1.0 and 1.1 are taken; any other well-formed HTTP/d.d gets 505, and anything
  // else gets 400.
  if (version == "HTTP/1.1") {
    request_.http11 = true;
  } else if (version == "HTTP/1.0") {
    request_.http11 = false;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && hexValue(version[5]) >= 0 &&
             hexValue(version[5]) < 10 && version[6] == '.' && hexValue(version[7]) >= 0 && hexValue(version[7]) < 10) {
    return fail(505, "HTTP version not supported");
  } else {
    return fail(400, "malformed request line");
  }
  // Origin form "/path?query"; the absolute form a proxy sends is
  // reduced to it.
  std::string_view pathAndQuery = target;
  if (target.front() != '/' && target != "*") {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return fail(400, "malformed request target");
    auto slash = target.find('/', scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto question = pathAndQuery.find('?');
  request_.method = method;
  request_.target = target;
  // Only the path is decoded, with '+' kept as it is; the query stays raw for param to decode pair
  // by pair.
  request_.path = percentDecode(pathAndQuery.substr(0, question), false);
  if (question != std::string_view::npos) request_.query = pathAndQuery.substr(question + 1);
  line_.clear();
  part_ = Part::kHeaders;
}

void RequestReader::readHeader() {
  // The empty line that ends the head leads to the body decision.
  if (line_.empty()) return startBody();
  std::string_view line = line_;
  // A line folded onto the previous one is obsolete and read differently
  // by different peers.
  if (line.front() == ' ' || line.front() == '\t') return fail(400, "folded header line");
  auto colon = line.find(':');
  // The name must be a token right up to the colon, so a space before the colon is refused.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return fail(400, "malformed header line");
  std::string_view value = trimmed(line.substr(colon + 1));
  for (char c : value) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return fail(400, "control character in a header value");
    }
  }
  // Names are stored lower-cased for the exact-match lookups elsewhere; repeated fields are kept
  // in their order.
  request_.headers.emplace_back(lowered(line.substr(0, colon)), std::string(value));
  line_.clear();
}

// Chooses chunked, a fixed length or no body by looking at all fields together.
void RequestReader::startBody() {
  line_.clear();
  int lengths = 0;
  std::string_view length;
  std::vector<std::string> codings;
  for (const auto& [key, value] : request_.headers) {
    if (key == "content-length") {
      ++lengths;
      length = value;
    } else if (key == "transfer-encoding") {
      forEachListItem(value, [&](std::string_view coding) { codings.push_back(lowered(coding)); });
      if (codings.empty()) codings.emplace_back();  // an empty field still claims a coding
    }
  }
  // Ambiguous framing is refused before anything else is checked.
  if (lengths > 0 && !codings.empty()) return fail(400, "both Content-Length and Transfer-Encoding");
  if (lengths > 1) return fail(400, "more than one Content-Length");
  if (!codings.empty()) {
    // With "chunked, gzip" the end of the body cannot be known, so it gets 400; "gzip, chunked" is
    // framed but gets 501.
    if (codings.back() != "chunked") return fail(400, "body length unknown: chunked is not the last transfer coding");
    if (codings.size() > 1) return fail(501, "transfer coding not supported");
    part_ = Part::kChunkSize;
    return;
  }
  // With neither a length nor a coding, the request has no body.
  if (lengths == 0) return finish();
  if (length.empty()) return fail(400, "unreadable Content-Length");
  std::uint64_t n = 0;
  bool tooLarge = false;
  for (char c : length) {
    if (c < '0' || c > '9') return fail(400, "unreadable Content-Length");
    // Another digit could overflow here. Reading goes on so that a later non-digit still gives
    // 400, and the flag then gives 413.
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
      tooLarge = true;
    } else {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (tooLarge || n > limits_.maxBodyBytes) {
    return fail(413, "request larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
  }
  remaining_ = static_cast<std::size_t>(n);
  // "Content-Length: 0" completes at once without passing through kBody.
  if (remaining_ == 0) return finish();
  part_ = Part::kBody;
}

void RequestReader::readChunkSize() {
  std::string_view line = line_;
  std::size_t i = 0;
  std::uint64_t size = 0;
  bool tooLarge = false;
  // Reads the leading hex digits with the same overflow guard as Content-Length, in base 16.
  for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      tooLarge = true;
    } else {
      size = size * 16 + static_cast<std::uint64_t>(hexValue(line[i]));
    }
  }
  std::string_view rest = trimmed(line.substr(i));
  // At least one digit is needed, and only an extension starting with ';' may follow: "1a;n=x"
  // gives 26, while "1a x" is refused.
  if (i == 0 || (!rest.empty() && rest.front() != ';')) return fail(400, "malformed chunk size");
  line_.clear();
  // The budget counts the body bytes already received, so chunks of 60 and 50 under a limit of 100
  // fail at the second size line.
  if (tooLarge || size > limits_.maxBodyBytes - request_.body.size()) {
    return fail(413, "request larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
  }
  if (size == 0) {
    headBytes_ = 0;  // the trailers get a head's allowance of their own
    part_ = Part::kTrailers;
    return;
  }
  remaining_ = static_cast<std::size_t>(size);
  part_ = Part::kChunkData;
}

// Only the state changes; the request waits in request_ until take moves it out.
void RequestReader::finish() { state_ = State::kComplete; }

}  // namespace ostrella::gateway::http
