// Link host scanner: a table of trigger bytes, each with a small check
// around it. Triggers are rare in text, so most bytes cost one table look-up.
#include "common/url_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ostrella::url_scan {
namespace {

constexpr std::size_t kMaxHost = 253 * 4;    // a host name, with room for UTF-8
constexpr std::size_t kMaxLookBack = 16;     // blanks and quotes before "=" of an attribute
constexpr std::size_t kMaxNamespaceValue = 1024;

constexpr bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes where a check starts.
constexpr std::array<bool, 256> kTriggers = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(":%/@<wWxX")) t[c] = true;
  return t;
}();

// Bytes that end the raw authority of a URL (RFC 3986 delimiters of the
// path, query and fragment, and what text puts around a link).
constexpr std::array<bool, 256> kAuthorityEnd = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t[0x7f] = true;
  for (unsigned char c : std::string_view("\"'<>()[]{}|^`\\/?#")) t[c] = true;
  return t;
}();

// Bytes allowed before "@" in an address.
constexpr std::array<bool, 256> kLocalPart = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = isAlnum(static_cast<unsigned char>(c));
  for (unsigned char c : std::string_view(".!#$%&'*+/=?^_`{|}~-")) t[c] = true;
  return t;
}();

// Whether `text` holds `lower` (lower-case ASCII) at `at`, ignoring ASCII
// case. Inline and byte by byte: it runs at every trigger byte.
inline bool matchesAt(std::string_view text, std::size_t at, std::string_view lower) {
  if (at > text.size() || text.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

bool endsWithIgnoreCase(std::string_view text, std::size_t end, std::string_view lower) {
  return end >= lower.size() && matchesAt(text, end - lower.size(), lower);
}

// Whether a URL scheme we follow ends just before `end`.
bool schemeBefore(std::string_view text, std::size_t end) {
  return endsWithIgnoreCase(text, end, "http") || endsWithIgnoreCase(text, end, "https") ||
         endsWithIgnoreCase(text, end, "ftp");
}

// Decodes the UTF-8 sequence at the start of `s`; returns its length, or 0
// when it is not well-formed (overlong, surrogate, out of range, cut short).
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 >= 0xf0 && b0 <= 0xf4) { len = 4; cp = b0 & 0x07u; min = 0x10000; }
  else if (b0 >= 0xe0) { len = b0 <= 0xef ? 3 : 0; cp = b0 & 0x0fu; min = 0x800; }
  else if (b0 >= 0xc2) { len = 2; cp = b0 & 0x1fu; min = 0x80; }
  else return 0;
  if (len == 0 || s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// The full stops that IDNA maps to ".".
constexpr bool isIdnDot(char32_t cp) { return cp == 0x3002 || cp == 0xff0e || cp == 0xff61; }

// Whether a non-ASCII character can stand in a host name as text shows it.
// Spaces, punctuation, symbols and emoji end a host: text puts typographic
// quotes, arrows and no-break spaces right after links.
constexpr bool isHostLetter(char32_t cp) {
  if (cp < 0xc0 || cp == 0xd7 || cp == 0xf7) return false;        // Latin-1 controls, punctuation, signs
  if (cp >= 0x2000 && cp <= 0x2bff) return false;                 // general punctuation to misc. symbols
  if (cp >= 0x3000 && cp <= 0x303f) return isIdnDot(cp);          // CJK symbols and punctuation
  if (cp >= 0xfe10 && cp <= 0xfe6f) return false;                 // vertical and small forms
  if (cp == 0xfeff || (cp >= 0xfff0 && cp <= 0xffff)) return false;  // byte order mark, specials
  if (cp >= 0x1f000 && cp <= 0x1ffff) return false;               // emoji and pictographs
  if (cp >= 0xff01 && cp <= 0xff20) return cp == 0xff0e || (cp >= 0xff10 && cp <= 0xff19);
  if (cp >= 0xff3b && cp <= 0xff40) return false;
  if (cp >= 0xff5b && cp <= 0xff65) return cp == 0xff61;
  return true;
}

// Reads the host name at the start of `s` (at most kMaxHost bytes): ASCII
// letters, digits, "-", "_", "." and non-ASCII letters; the IDNA full stops
// become ".".
std::string readHost(std::string_view s) {
  std::size_t i = 0;
  bool idnDots = false;
  const std::size_t limit = std::min(s.size(), kMaxHost);
  while (i < limit) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!isAlnum(c) && c != '-' && c != '_' && c != '.') break;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(s.substr(i), cp);
    if (len == 0 || i + len > limit || !isHostLetter(cp)) break;
    idnDots = idnDots || isIdnDot(cp);
    i += len;
  }
  std::string host(s.substr(0, i));
  if (!idnDots) return host;
  std::string mapped;
  for (std::size_t k = 0; k < host.size();) {
    char32_t cp = 0;
    const std::size_t len = static_cast<unsigned char>(host[k]) < 0x80 ? 1 : decodeUtf8(std::string_view(host).substr(k), cp);
    if (len > 1 && isIdnDot(cp)) mapped.push_back('.');
    else mapped.append(host, k, len);
    k += len;
  }
  return mapped;
}

// Whether the character ending just before `end` is a letter or digit of a
// host name (so a "www." there is inside a word).
bool precededByHostLetter(std::string_view text, std::size_t end) {
  if (end == 0) return false;
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return isAlnum(last);
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0u) == 0x80u) --start;
  char32_t cp = 0;
  const std::size_t len = decodeUtf8(text.substr(start, end - start), cp);
  return len == end - start && isHostLetter(cp) && !isIdnDot(cp);
}

// Length of the raw authority starting at `from`, bounded. In a URL escaped
// `rounds` times it also ends at an escaped "/", "?", "#" or "\\".
std::size_t authorityLength(std::string_view text, std::size_t from, int rounds) {
  const std::size_t limit = std::min(text.size(), from + kMaxAuthority);
  std::size_t i = from;
  while (i < limit) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kAuthorityEnd[c]) break;
    if (rounds > 0) {
      // In an escaped URL a raw "&" ends the query parameter that carries it.
      if (c == '&') break;
      if (c == '%') {
        std::size_t k = i + 1;
        if (rounds == 2 && matchesAt(text, k, "25")) k += 2;
        if (matchesAt(text, k, "2f") || matchesAt(text, k, "3f") || matchesAt(text, k, "23") ||
            matchesAt(text, k, "5c")) {
          break;
        }
      }
    }
    ++i;
  }
  return i - from;
}

}  // namespace

namespace internal {

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
      const int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string hostOfAuthority(std::string_view authority, int decodeRounds) {
  std::string decoded;
  for (int round = 0; round < decodeRounds && authority.find('%') != std::string_view::npos; ++round) {
    decoded = percentDecode(authority);
    authority = decoded;
  }
  std::size_t end = 0;
  while (end < authority.size() && !kAuthorityEnd[static_cast<unsigned char>(authority[end])]) ++end;
  authority = authority.substr(0, end);
  // "http://trusted.example@evil.example/" leads to evil.example.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return readHost(authority);
}

}  // namespace internal

bool UrlScanner::next(std::string& host, Source& source) {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    while (pos_ < size && !kTriggers[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ >= size) break;
    const std::size_t at = pos_;
    ++pos_;  // found hosts are reported once; later checks start after the trigger
    bool found = false;
    switch (text_[at]) {
      case ':': found = atScheme(at, host, source); break;
      case '%': found = atEncodedScheme(at, host, source); break;
      case '/': found = atDoubleSlash(at, host, source); break;
      case 'w': case 'W': found = atWww(at, host, source); break;
      case '@': found = atAt(at, host, source); break;
      case '<': skipMarkup(at); break;
      case 'x': case 'X': skipNamespace(at); break;
      default: break;
    }
    if (found) return true;
  }
  return false;
}

// "http://", "https:\\", "ftp:///": a scheme, then two or more slashes of
// either kind (browsers accept both and any number).
bool UrlScanner::atScheme(std::size_t colon, std::string& host, Source& source) {
  std::size_t i = colon + 1;
  while (i < text_.size() && (text_[i] == '/' || text_[i] == '\\')) ++i;
  if (i - colon - 1 < 2 || !schemeBefore(text_, colon)) return false;
  host = internal::hostOfAuthority(text_.substr(i, authorityLength(text_, i, 0)), 1);
  source = Source::kUrl;
  return !host.empty();
}

// "http%3A%2F%2F" (and twice escaped, "http%253A%252F%252F"): the target of
// a redirect carried in a query parameter.
bool UrlScanner::atEncodedScheme(std::size_t percent, std::string& host, Source& source) {
  int rounds;
  std::size_t i;
  if (matchesAt(text_, percent, "%3a%2f%2f")) {
    rounds = 1;
    i = percent + 9;
  } else if (matchesAt(text_, percent, "%253a%252f%252f")) {
    rounds = 2;
    i = percent + 15;
  } else {
    return false;
  }
  if (!schemeBefore(text_, percent)) return false;
  host = internal::hostOfAuthority(text_.substr(i, authorityLength(text_, i, rounds)), rounds);
  source = Source::kEncodedUrl;
  return !host.empty();
}

// href="//host/..." and src=//host/...: a link relative to the page's scheme.
bool UrlScanner::atDoubleSlash(std::size_t slash, std::string& host, Source& source) {
  if (slash + 1 >= text_.size() || text_[slash + 1] != '/') return false;
  std::size_t i = slash;
  const std::size_t floor = slash > kMaxLookBack ? slash - kMaxLookBack : 0;
  if (i > floor && (text_[i - 1] == '"' || text_[i - 1] == '\'')) --i;
  while (i > floor && isBlank(static_cast<unsigned char>(text_[i - 1]))) --i;
  if (i == floor || text_[i - 1] != '=') return false;
  --i;
  while (i > floor && isBlank(static_cast<unsigned char>(text_[i - 1]))) --i;
  std::size_t nameStart;
  if (endsWithIgnoreCase(text_, i, "href")) nameStart = i - 4;
  else if (endsWithIgnoreCase(text_, i, "src")) nameStart = i - 3;
  else return false;
  if (nameStart > 0 && isAlnum(static_cast<unsigned char>(text_[nameStart - 1]))) return false;
  std::size_t from = slash + 2;
  while (from < text_.size() && (text_[from] == '/' || text_[from] == '\\')) ++from;
  host = internal::hostOfAuthority(text_.substr(from, authorityLength(text_, from, 0)), 1);
  source = Source::kAttribute;
  return !host.empty();
}

// "www." starting a word; after "/" it belongs to a URL found already.
bool UrlScanner::atWww(std::size_t w, std::string& host, Source& source) {
  if (!matchesAt(text_, w, "www.")) return false;
  if (precededByHostLetter(text_, w)) return false;
  if (w > 0 && std::string_view("-_.@/\\%").find(text_[w - 1]) != std::string_view::npos) return false;
  host = readHost(text_.substr(w));
  source = Source::kWww;
  return true;
}

// An address: a local part of allowed bytes, "@", a domain.
bool UrlScanner::atAt(std::size_t at, std::string& host, Source& source) {
  if (at == 0 || !kLocalPart[static_cast<unsigned char>(text_[at - 1])]) return false;
  host = readHost(text_.substr(at + 1));
  source = Source::kEmail;
  return !host.empty();
}

std::size_t UrlScanner::ForwardSearch::find(std::string_view text, std::size_t from) {
  if (searchedFrom_ == std::string_view::npos || from < searchedFrom_ ||
      (found_ != std::string_view::npos && found_ < from)) {
    found_ = text.find(needle_, from);
    searchedFrom_ = from;
  }
  return found_;
}

// "<!DOCTYPE ...>" names document types, not pages to visit; "<!-- ... -->"
// is never shown (but "<!--[if mso]>" holds markup some readers do show).
// An unclosed one hides nothing: a reader showing its text shows its links,
// and a spammer could otherwise hide every link behind one.
void UrlScanner::skipMarkup(std::size_t lt) {
  std::size_t end = std::string_view::npos;
  if (matchesAt(text_, lt, "<!doctype")) {
    end = declarationEnd_.find(text_, lt + 9);
    if (end != std::string_view::npos) ++end;
  } else if (matchesAt(text_, lt, "<!--") && !matchesAt(text_, lt + 4, "[if")) {
    end = commentEnd_.find(text_, lt + 4);
    if (end != std::string_view::npos) end += 3;
  }
  if (end != std::string_view::npos) pos_ = end;
}

// xmlns="http://www.w3.org/1999/xhtml" and xmlns:o="urn:...": namespace
// names, never fetched.
void UrlScanner::skipNamespace(std::size_t x) {
  if (x == 0 || !isBlank(static_cast<unsigned char>(text_[x - 1])) || !matchesAt(text_, x, "xmlns")) return;
  std::size_t i = x + 5;
  if (i < text_.size() && text_[i] == ':') {
    ++i;
    while (i < text_.size() && (isAlnum(static_cast<unsigned char>(text_[i])) || text_[i] == '-' || text_[i] == '_' || text_[i] == '.')) ++i;
  }
  while (i < text_.size() && isBlank(static_cast<unsigned char>(text_[i]))) ++i;
  if (i >= text_.size() || text_[i] != '=') return;
  ++i;
  while (i < text_.size() && isBlank(static_cast<unsigned char>(text_[i]))) ++i;
  if (i >= text_.size()) return;
  const char quote = text_[i];
  if (quote == '"' || quote == '\'') {
    const auto end = text_.substr(i + 1, kMaxNamespaceValue).find(quote);
    if (end != std::string_view::npos) pos_ = i + 1 + end + 1;
    return;
  }
  while (i < text_.size() && i - x < kMaxNamespaceValue && !isBlank(static_cast<unsigned char>(text_[i])) && text_[i] != '>') ++i;
  pos_ = i;
}

}  // namespace ostrella::url_scan
