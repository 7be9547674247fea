// Body parts and escapes for the link scan.
#include "common/message_parser_mime.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/ascii.h"

namespace ostrella::message_parser {
namespace {

// A body that declares more boundaries than this is broken or hostile; the
// first ones are enough to walk real messages and keep each line's check cheap.
constexpr std::size_t kMaxBoundaries = 16;
// isBoundaryToken rejects longer tokens, so a boundary parameter of 71 characters is never
// recorded and its delimiter lines stay ordinary text.
constexpr std::size_t kMaxBoundaryLength = 70;  // RFC 2046

constexpr bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Both letter cases count, as quoted-printable and hexadecimal references allow; -1 marks a
// non-digit, which every caller tests with < 0.
constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Only upper-case digits: looksQuotedPrintable takes "=3D" as evidence of the encoding, but not
// "=3d".
constexpr bool isUpperHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Every byte outside the 64-letter alphabet, '=' and line ends included, maps to -1, so
// decodeBase64 skips it and looksBase64 handles '=' on its own.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

// Dropping the CR too lets a token from a CRLF line equal one from a header value.
std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// RFC 2046 boundary characters.
bool isBoundaryToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxBoundaryLength) return false;
  for (char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && std::strchr("'()+_,-./:=? ", c) == nullptr) return false;
  }
  return true;
}

// The name of a header field line ("Content-Type: x" gives "Content-Type"),
// or "" when the line is no field.
std::string_view fieldName(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c <= ' ' || c >= 0x7f) return {};
  }
  return line.substr(0, colon);
}

// Callers pass only code points up to 0x10FFFF outside the surrogates; U+00E9, for example, gives
// 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// One table row: the reference name after '&', its replacement bytes, and whether it may appear
// without the semicolon.
struct NamedReference {
  std::string_view name;
  std::string_view text;
  bool legacy;  // also recognised without ";", as browsers do
};

// The references that can spell a link or an address; others stay as written.
constexpr NamedReference kNamedReferences[] = {
    {"amp", "&", true},     {"AMP", "&", true},     {"lt", "<", true},       {"LT", "<", true},
    {"gt", ">", true},      {"GT", ">", true},      {"quot", "\"", true},    {"QUOT", "\"", true},
    {"nbsp", "\xc2\xa0", true}, {"apos", "'", false}, {"period", ".", false}, {"colon", ":", false},
    {"sol", "/", false},    {"bsol", "\\", false},  {"commat", "@", false},  {"num", "#", false},
    {"percnt", "%", false}, {"equals", "=", false}, {"quest", "?", false},   {"lowbar", "_", false},
    {"excl", "!", false},   {"comma", ",", false},  {"semi", ";", false},    {"plus", "+", false},
    {"lpar", "(", false},   {"rpar", ")", false},   {"Tab", "\t", false},    {"NewLine", "\n", false},
};

// Decodes the reference at s[0] == '&'; returns the bytes consumed (0 when
// there is no reference there).
std::size_t decodeReference(std::string_view s, std::string& out) {
  // Numeric reference: "&#x2e;" reads the digits "2e" as 46, appends ".", and returns 6 for the
  // six bytes consumed.
  if (s.size() >= 3 && s[1] == '#') {
    const bool hex = s[2] == 'x' || s[2] == 'X';
    std::size_t i = hex ? 3 : 2;
    const std::size_t digitsStart = i;
    char32_t cp = 0;
    // Eight digits reach past U+10FFFF, so longer runs are no code point.
    while (i < s.size() && i - digitsStart < 8) {
      const int v = hex ? hexValue(static_cast<unsigned char>(s[i]))
                        : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (v < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      ++i;
    }
    // Zero, values past U+10FFFF and surrogates return 0, so decodeHtmlReferences keeps the '&' as
    // written.
    if (i == digitsStart || cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    appendUtf8(out, cp);
    return i;
  }
  // Named reference: at most eight letters or digits after '&' are taken, so a longer run yields a
  // name that matches no row.
  std::size_t i = 1;
  while (i < s.size() && i <= 8 && isAlnum(static_cast<unsigned char>(s[i]))) ++i;
  const std::string_view name = s.substr(1, i - 1);
  const bool semicolon = i < s.size() && s[i] == ';';
  for (const auto& ref : kNamedReferences) {
    if (ref.name != name) continue;
    if (semicolon) {
      out.append(ref.text);
      return i + 1;
    }
    // A legacy name without ';' is decoded unless '=' follows ("&lt " gives "< ", "&lt=" stays as
    // written); a following letter would already have joined the name and failed to match.
    if (ref.legacy && (i >= s.size() || s[i] != '=')) {
      out.append(ref.text);
      return i;
    }
    // The name matched, but it needs ';' or is followed by '=': nothing is consumed.
    return 0;
  }
  return 0;
}

}  // namespace

// line.end lies past the LF, so it is where the next line begins; line.text has neither the LF nor
// one CR before it. Returns false only at the end of the body.
bool BodyPartReader::readLine(std::size_t at, Line& line) const {
  if (at >= body_.size()) return false;
  const auto nl = body_.find('\n', at);
  line.begin = at;
  line.end = nl == std::string_view::npos ? body_.size() : nl + 1;
  std::string_view text = body_.substr(at, (nl == std::string_view::npos ? body_.size() : nl) - at);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  line.text = text;
  return true;
}

// A linear scan is enough: no more than kMaxBoundaries tokens are ever recorded.
bool BodyPartReader::isBoundary(std::string_view token) const {
  for (const auto& b : boundaries_) {
    if (b == token) return true;
  }
  return false;
}

// An undeclared "--token" line opens a part when a part header follows.
bool BodyPartReader::opensPart(const Line& line) const {
  // next calls this only on lines starting with "--", so substr(2) is the token.
  if (boundaries_.size() >= kMaxBoundaries || !isBoundaryToken(trimEnd(line.text.substr(2)))) return false;
  Line following;
  return readLine(line.end, following) && startsWithIgnoreCase(fieldName(following.text), "Content-");
}

// Reads a part's header lines from pos_ and sets the state for its content: encoding_, skipping_,
// any new boundary and segmentStart_. Continuation lines join the field before them; those before
// any field are dropped.
void BodyPartReader::readPartHeaders() {
  std::string field;  // one field, continuation lines joined
  encoding_ = TransferEncoding::kIdentity;
  skipping_ = false;
  auto apply = [this](std::string_view f) {
    const std::string_view name = fieldName(f);
    if (name.empty()) return;
    const std::string_view value = ascii::trimBlanks(f.substr(name.size() + 1));
    // Values match by prefix; any other encoding ("7bit", "8bit") leaves the identity set above.
    if (ascii::equalsIgnoreCase(name, "Content-Transfer-Encoding")) {
      if (startsWithIgnoreCase(value, "base64")) encoding_ = TransferEncoding::kBase64;
      else if (startsWithIgnoreCase(value, "quoted-printable")) encoding_ = TransferEncoding::kQuotedPrintable;
    } else if (ascii::equalsIgnoreCase(name, "Content-Type")) {
      // Non-text types such as "image/png" are skipped; a part with no Content-Type field keeps
      // skipping_ false from the reset above.
      skipping_ = !(value.empty() || startsWithIgnoreCase(value, "text/") || startsWithIgnoreCase(value, "message/") ||
                    startsWithIgnoreCase(value, "multipart/"));
      // The parameter is found case-insensitively anywhere in the value; 9 is the length of
      // "boundary=".
      const auto at = ascii::findIgnoreCase(value, "boundary=");
      if (at == std::string_view::npos || boundaries_.size() >= kMaxBoundaries) return;
      std::string_view b = value.substr(at + 9);
      // A quoted value ends at the closing quote, or runs to the end of the value when there is
      // none; an unquoted one ends at ';' or a blank.
      if (!b.empty() && b.front() == '"') {
        b.remove_prefix(1);
        b = b.substr(0, b.find('"'));
      } else {
        b = b.substr(0, b.find_first_of("; \t"));
      }
      // A duplicate token is not stored twice, so it takes no second slot under the limit.
      if (isBoundaryToken(b) && !isBoundary(b)) boundaries_.emplace_back(b);
    }
  };
  Line line;
  while (readLine(pos_, line)) {
    // The blank line ending the headers is consumed, so the content starts after it.
    if (line.text.empty()) {
      pos_ = line.end;
      break;
    }
    if (line.text[0] == ' ' || line.text[0] == '\t') {
      if (!field.empty()) field.append(line.text);
    } else if (!fieldName(line.text).empty()) {
      apply(field);
      field.assign(line.text);
    } else {
      break;  // no header: the content starts on this line
    }
    pos_ = line.end;
  }
  apply(field);
  segmentStart_ = pos_;
}

// The start of the first line at or after `at` (a line starts at `at` or
// after an LF) that begins with "--", or the end of `body`. Only such a
// line can be a delimiter; a base64 attachment of megabytes has no '-' at
// all, so the search runs at memchr speed instead of line by line, and a
// dash anywhere else moves it on to the next line.
static std::size_t nextDashLine(std::string_view body, std::size_t at) {
  // The caller passes pos_, which is always a line start, so a dash at `at` counts as beginning a
  // line. In "a-b\n--x" the dash at 1 is mid-line, the search jumps past the LF, and it returns 4.
  const char* const data = body.data();
  for (std::size_t from = at; from < body.size();) {
    const void* hit = std::memchr(data + from, '-', body.size() - from);
    if (!hit) break;
    const std::size_t dash = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if ((dash == at || data[dash - 1] == '\n') && dash + 1 < body.size() && data[dash + 1] == '-') return dash;
    const void* lf = std::memchr(data + dash, '\n', body.size() - dash);
    if (!lf) break;
    from = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
  }
  return body.size();
}

// Each call moves to the next delimiter line and returns the text from segmentStart_ up to that
// line, decoded as the part it belongs to. Skipped or empty segments are passed over, and the text
// after the last delimiter is returned once at the end.
bool BodyPartReader::next(BodySegment& segment) {
  Line line;
  while (readLine(pos_ = nextDashLine(body_, pos_), line)) {
    pos_ = line.end;
    // A bare "--" line, with no token, delimits nothing.
    if (line.text.size() < 3 || line.text[0] != '-' || line.text[1] != '-') continue;
    const std::string_view token = trimEnd(line.text.substr(2));
    bool closes = false;
    if (isBoundary(token)) {
      // opens the next part
    } else if (token.size() > 2 && token.substr(token.size() - 2) == "--" &&
               isBoundary(token.substr(0, token.size() - 2))) {
      closes = true;
    } else if (opensPart(line)) {
      boundaries_.emplace_back(token);
    } else {
      continue;  // text that merely starts with "--"
    }
    // The segment and its skip flag are captured before readPartHeaders or the closing branch
    // change encoding_ and skipping_, which belong to the text after this line.
    const BodySegment pending{body_.substr(segmentStart_, line.begin - segmentStart_), encoding_};
    const bool pendingSkipped = skipping_;
    if (closes) {
      // What follows a closing delimiter is the epilogue, or the rest of the
      // enclosing part: plain text.
      encoding_ = TransferEncoding::kIdentity;
      skipping_ = false;
      segmentStart_ = pos_;
    } else {
      readPartHeaders();
    }
    if (!pendingSkipped && !pending.text.empty()) {
      segment = pending;
      return true;
    }
  }
  // With no delimiter at all, this is the whole body; moving segmentStart_ to the end makes later
  // calls return false.
  if (segmentStart_ < body_.size()) {
    const BodySegment last{body_.substr(segmentStart_), encoding_};
    segmentStart_ = body_.size();
    if (!skipping_) {
      segment = last;
      return true;
    }
  }
  return false;
}

// "=41" gives "A". "=" followed by blanks and a line end is a soft break, and the blanks and line
// end go with it. An "=" not followed by two hex digits stays, and scanning resumes right after
// it.
std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j == n) {
      i = j;  // "=" ending the text
      continue;
    }
    if (text[j] == '\n' || (text[j] == '\r' && j + 1 < n && text[j + 1] == '\n')) {
      // i stops on the LF, and the loop's ++i steps past it.
      i = text[j] == '\n' ? j : j + 1;  // soft line break
      continue;
    }
    if (i + 2 < n) {
      const int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
      const int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Bytes outside the alphabet are skipped, '=' among them, so padding only ends the input. "QQ=="
// gives 16<<6|16 = 1040, and 1040>>4 = 65, "A".
std::string decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    const int v = kBase64Values[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two leftover letters hold 12 bits, one byte; three hold 18 bits, two bytes; a single letter's
  // 6 bits make no byte and are dropped.
  if (count == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// A '&' that starts no reference is copied, and scanning goes on after it, so "&&amp;" gives "&&".
std::string decodeHtmlReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    const std::size_t used = decodeReference(text.substr(amp), out);
    if (used == 0) {
      out.push_back('&');
      i = amp + 1;
    } else {
      i = amp + used;
    }
  }
  out.append(text.substr(i));
  return out;
}

// Evidence is an '=' before a line end (a soft break) or an '=' followed by two upper-case hex
// digits; "a=b" is not evidence.
bool looksQuotedPrintable(std::string_view text) {
  for (std::size_t i = text.find('='); i != std::string_view::npos; i = text.find('=', i + 1)) {
    if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) return true;
    if (i + 2 < text.size() && isUpperHex(static_cast<unsigned char>(text[i + 1])) &&
        isUpperHex(static_cast<unsigned char>(text[i + 2]))) {
      return true;
    }
  }
  return false;
}

// Every non-empty line must be as long as the first, save one shorter line that no other line may
// follow. Only alphabet letters are allowed, and '=' only at the end.
bool looksBase64(std::string_view text) {
  std::size_t firstLine = std::string_view::npos;
  std::size_t lineLength = 0;
  bool shortLineSeen = false;
  bool padding = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') continue;
    if (c == '\n') {
      if (lineLength == 0) continue;
      if (firstLine == std::string_view::npos) firstLine = lineLength;
      else if (shortLineSeen || lineLength > firstLine) return false;
      if (lineLength != firstLine) shortLineSeen = true;
      lineLength = 0;
      continue;
    }
    if (c == '=') padding = true;
    else if (kBase64Values[c] < 0 || padding) return false;
    ++lineLength;
  }
  if (lineLength > 0) {
    if (firstLine == std::string_view::npos) firstLine = lineLength;
    else if (shortLineSeen || lineLength > firstLine) return false;
  }
  // The first line must hold at least 16 letters in whole groups of four, so a short word or a
  // single token does not pass.
  return firstLine != std::string_view::npos && firstLine >= 16 && firstLine % 4 == 0;
}

// Undeclared text is tested for base64 first, then quoted-printable. HTML references are decoded
// after the transfer decoding, because an encoded part hides its '&' until then.
std::string decodeSegment(const BodySegment& segment) {
  std::string decoded;
  switch (segment.encoding) {
    case TransferEncoding::kQuotedPrintable: decoded = decodeQuotedPrintable(segment.text); break;
    case TransferEncoding::kBase64: decoded = decodeBase64(segment.text); break;
    case TransferEncoding::kIdentity: decoded.assign(segment.text); break;
    case TransferEncoding::kUndeclared:
      if (looksBase64(segment.text)) decoded = decodeBase64(segment.text);
      else if (looksQuotedPrintable(segment.text)) decoded = decodeQuotedPrintable(segment.text);
      else decoded.assign(segment.text);
      break;
  }
  if (decoded.find('&') != std::string::npos) decoded = decodeHtmlReferences(decoded);
  return decoded;
}

}  // namespace ostrella::message_parser
