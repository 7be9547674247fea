// The message parser: header addresses by a dotted-quad scan, body domains by
// part decoding (message_parser_mime), a link scan (url_scan) and libpsl.
#include "common/message_parser.h"

#include <idn2.h>
#include <libpsl.h>

#include <cstring>
#include <exception>
#include <memory>
#include <unordered_set>

#include "common/message_parser_mime.h"
#include "common/url_scan.h"
#include "platform/ascii.h"
#include "platform/automation.h"

namespace ostrella {
namespace {

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The Public Suffix List: libpsl's newest data, the distribution's file
// (package publicsuffix) when it is newer than the list compiled into the
// library, else the compiled-in list, which is always there. Loaded once,
// read-only afterwards, so threads share it.
const psl_ctx_t* publicSuffixes() {
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

// Fields whose values name software and its version ("X-Mailer: Foo
// 2.1.0.3"), never a network source.
bool namesSoftware(std::string_view field) {
  // Field names are short: a plain search without a lower-cased copy.
  auto contains = [field](std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= field.size(); ++i) {
      std::size_t k = 0;
      while (k < word.size() && ascii::toLower(field[i + k]) == word[k]) ++k;
      if (k == word.size()) return true;
    }
    return false;
  };
  for (std::string_view word : {"mailer", "agent", "mimeole", "newsreader", "version", "generator"}) {
    if (contains(word)) return true;
  }
  return false;
}

// Index of the first ASCII digit in s at or after `i`, or s.size(). Eight
// bytes at a time: header text is mostly letters, and this is the hot loop.
std::size_t nextDigit(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
  while (i + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Bytes strictly between '/' and ':' (the digits), bytes above 127 left
    // out ("hasbetween" from the bit-twiddling folklore).
    const std::uint64_t low = x & kOnes * 127;
    const std::uint64_t between = (kOnes * (127 + ':') - low) & ~x & (low + kOnes * (127 - '/')) & kOnes * 128;
    if (between != 0) break;
    i += 8;
  }
  while (i < s.size() && !isDigit(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

std::string dottedQuad(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xff) + '.' + std::to_string((a >> 8) & 0xff) +
         '.' + std::to_string(a & 0xff);
}

// Reads a dotted quad at line[i] (a digit not preceded by a digit). Sets
// `end` past the whole run of digits and dots, so the tail of a rejected
// longer string is not read again.
bool readQuad(std::string_view line, std::size_t i, std::uint32_t& address, std::size_t& end) {
  end = i;
  while (end < line.size() && (isDigit(static_cast<unsigned char>(line[end])) || line[end] == '.')) ++end;
  std::uint32_t value = 0;
  std::size_t p = i;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p >= line.size() || line[p] != '.') return false;
      ++p;
    }
    const std::size_t digits = p;
    unsigned n = 0;
    while (p < line.size() && p - digits < 3 && isDigit(static_cast<unsigned char>(line[p]))) {
      n = n * 10 + static_cast<unsigned>(line[p++] - '0');
    }
    // "010" could mean eight: an address written so is no address we trust.
    if (p == digits || n > 255 || (line[digits] == '0' && p - digits > 1)) return false;
    value = (value << 8) | n;
  }
  // p is one past the fourth part: a fifth digit means a longer number, a
  // dot with more after it a longer dotted string (a version, a host name).
  if (p < line.size()) {
    const auto next = static_cast<unsigned char>(line[p]);
    if (isDigit(next) || isAlpha(next) || next == '_') return false;
    if (next == '.' && p + 1 < line.size() &&
        (isDigit(static_cast<unsigned char>(line[p + 1])) || isAlpha(static_cast<unsigned char>(line[p + 1])))) {
      return false;
    }
  }
  // "v1.2.3.4", "build.1.2.3.4", "rel-1.2.3.4": part of a name or a version.
  if (i > 0) {
    const auto before = static_cast<unsigned char>(line[i - 1]);
    if (isAlpha(before) || before == '.' || before == '-' || before == '_') return false;
  }
  address = value;
  return true;
}

// Parses an IPv4 host the way browsers do: one to four parts, each decimal,
// octal (leading 0) or hexadecimal (0x), the last filling the rest. Returns
// false when `host` is no such address.
bool parseNumericHost(std::string_view host, std::uint32_t& address) {
  std::vector<std::uint64_t> parts;
  for (std::string_view part : ascii::split(host, '.')) {
    if (part.empty() || parts.size() == 4) return false;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char ch : part) {
      int d;
      if (isDigit(static_cast<unsigned char>(ch))) d = ch - '0';
      else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else return false;
      if (d >= base) return false;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (v > 0xffffffffu) return false;
    }
    parts.push_back(v);
  }
  if (parts.empty()) return false;
  std::uint64_t value = 0;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (parts[k] > 255) return false;
    value |= parts[k] << (8 * (3 - k));
  }
  const std::uint64_t last = parts.back();
  if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return false;
  address = static_cast<std::uint32_t>(value | last);
  return true;
}

// Whether a (lower-case, ASCII) host ends in a number, decimal or "0x"
// hexadecimal: then it is an IP address or nothing, as in a browser.
bool endsInNumber(std::string_view host) {
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.size() >= 2 && last[0] == '0' && last[1] == 'x') {
    return last.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
  }
  return last.find_first_not_of("0123456789") == std::string_view::npos;
}

bool validLabels(std::string_view host) {
  if (host.size() > 253) return false;
  int labels = 0;
  for (std::string_view label : ascii::split(host, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (!isDigit(c) && !(c >= 'a' && c <= 'z') && c != '-' && c != '_') return false;
    }
    ++labels;
  }
  return labels >= 2;
}

// The ASCII form of a host with non-ASCII letters (IDNA 2008 with the UTS 46
// mapping, so case and full-width forms fold), or "" when it has none.
std::string toAscii(const std::string& host) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) return {};
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  return std::string(owned.get());
}

std::vector<std::string> withTrailingElement(std::vector<std::string> findings) {
  findings.emplace_back();
  return findings;
}

class MessageParserObject : public automation::Dispatch {
 public:
  MessageParserObject() {
    using automation::Param;
    using automation::ParamType;
    addMember("HeaderAddresses", {Param{ParamType::kString}}, [](std::vector<automation::Variant>& args) {
      return call(&MessageParser::HeaderAddresses, args[0].asString());
    });
    addMember("BodyDomains", {Param{ParamType::kString}}, [](std::vector<automation::Variant>& args) {
      return call(&MessageParser::BodyDomains, args[0].asString());
    });
  }

 private:
  // No exception leaves an automation call: a failure (out of memory) becomes
  // the call's error, which the caller's error trap handles.
  static Result<automation::Variant> call(std::vector<std::string> (*operation)(std::string_view),
                                          const std::string& text) {
    try {
      return automation::Variant(operation(text));
    } catch (const std::exception& e) {
      return makeError(e.what());
    }
  }
};

}  // namespace

namespace message_parser {

bool isReportableAddress(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int prefix;
  };
  // RFC 6890 special-purpose registry, plus multicast (RFC 5771).
  static constexpr Range kLeftOut[] = {
      {0x00000000, 8},   // "this network"
      {0x0a000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local
      {0xac100000, 12},  // private
      {0xc0000000, 24},  // IETF protocol assignments
      {0xc0000200, 24},  // documentation TEST-NET-1
      {0xc0586300, 24},  // 6to4 relay anycast (deprecated, reserved)
      {0xc0a80000, 16},  // private
      {0xc6120000, 15},  // benchmarking
      {0xc6336400, 24},  // documentation TEST-NET-2
      {0xcb007100, 24},  // documentation TEST-NET-3
      {0xe0000000, 4},   // multicast
      {0xf0000000, 4},   // reserved, and the limited broadcast address
  };
  for (const auto& r : kLeftOut) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

std::string registrableDomain(std::string_view raw) {
  while (!raw.empty() && raw.back() == '.') raw.remove_suffix(1);  // "example.com." names example.com
  if (raw.empty()) return {};
  std::string host(raw);
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      host = toAscii(host);
      break;
    }
  }
  host = ascii::lower(host);
  if (host.empty()) return {};
  if (endsInNumber(host)) {
    std::uint32_t address = 0;
    return parseNumericHost(host, address) ? dottedQuad(address) : std::string();
  }
  if (!validLabels(host)) return {};
  const psl_ctx_t* psl = publicSuffixes();
  if (psl == nullptr) return host;
  // Only names under a listed top-level domain: text is full of "file.txt"
  // and "e.g" that a catch-all rule would take for domains.
  const std::string tld = host.substr(host.rfind('.') + 1);
  if (!psl_is_public_suffix2(psl, tld.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE)) return {};
  const char* domain = psl_registrable_domain(psl, host.c_str());
  return domain != nullptr ? std::string(domain) : std::string();
}

}  // namespace message_parser

std::vector<std::string> MessageParser::HeaderAddresses(std::string_view header) {
  std::vector<std::string> found;
  std::unordered_set<std::uint32_t> seen;
  bool skipField = false;
  std::size_t start = 0;
  for (;;) {
    const auto nl = header.find('\n', start);
    std::string_view line = header.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
      const auto colon = line.find(':');
      skipField = colon != std::string_view::npos && namesSoftware(line.substr(0, colon));
    }
    for (std::size_t i = 0; !skipField && i < line.size();) {
      // Every quad starts a run of digits; the runs of letters between are skipped fast.
      i = nextDigit(line, i);
      if (i == line.size()) break;
      if (i > 0 && isDigit(static_cast<unsigned char>(line[i - 1]))) {
        ++i;
        continue;
      }
      std::uint32_t address = 0;
      std::size_t end = i;
      if (readQuad(line, i, address, end) && message_parser::isReportableAddress(address) &&
          seen.insert(address).second) {
        found.push_back(dottedQuad(address));
      }
      i = end;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return withTrailingElement(std::move(found));
}

std::vector<std::string> MessageParser::BodyDomains(std::string_view body) {
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  // Links repeat their hosts; each host is looked up once.
  std::unordered_set<std::string> hostsDone;
  message_parser::BodyPartReader parts(body);
  message_parser::BodySegment segment;
  std::string host;
  url_scan::Source source;
  while (parts.next(segment)) {
    const std::string text = message_parser::decodeSegment(segment);
    url_scan::UrlScanner links(text);
    while (links.next(host, source)) {
      if (!hostsDone.insert(host).second) continue;
      std::string domain = message_parser::registrableDomain(host);
      if (!domain.empty() && seen.insert(domain).second) found.push_back(std::move(domain));
    }
  }
  return withTrailingElement(std::move(found));
}

void registerMessageParserClass() {
  automation::registerClass(kMessageParserProgId, kMessageParserClsid, []() -> Result<automation::ObjectRef> {
    return automation::ObjectRef(std::make_shared<MessageParserObject>());
  });
}

}  // namespace ostrella
