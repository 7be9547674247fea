// .reg file reader and writer (see reg_file.h for the accepted syntax and the
// writing rules that make a round trip byte-exact).
#include "platform/reg_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/ascii.h"

namespace ostrella {

namespace {

// The two accepted first lines; next() compares them exactly after trimming blanks, so case
// matters, and exportRegText always writes the version 5 form.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
// pathBelowRoot accepts either spelling in any case, while fullKeyName always writes the long one.
constexpr std::string_view kRootLong = "HKEY_CURRENT_USER";
constexpr std::string_view kRootShort = "HKCU";
// Larger files are refused rather than read whole into memory.
constexpr std::uintmax_t kMaxFileBytes = 256u << 20;
// Hex data lines are wrapped before this column, as common editors show them.
constexpr std::size_t kWrapColumn = 77;

// Only space and tab count as blanks when joining continued lines and around the "=" of a value
// line.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns -1 for anything but a hex digit so callers can reject the item; both letter cases are
// accepted.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lets data prefixes match in any case, so "DWORD:1" reads like "dword:1".
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// A short, printable excerpt of the input for an error message.
std::string excerpt(std::string_view s) {
  // Control bytes become '?' so an error message stays on one line; a 45-byte input shows its
  // first 40 bytes followed by "...".
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : s.substr(0, kMax)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (s.size() > kMax) out += "...";
  return "\"" + out + "\"";
}

// Joins the non-empty "\"-separated segments of a path.
std::string normalisePath(std::string_view path) {
  // Empty segments are dropped, so "\A\\B\" becomes "A\B" and an empty or all-backslash path
  // becomes the root "".
  std::string out;
  for (auto seg : ascii::split(path, '\\')) {
    if (seg.empty()) continue;
    if (!out.empty()) out += '\\';
    out += seg;
  }
  return out;
}

// Encodes one code point in one to four bytes; U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
// 0x29). decodeUtf16le rejects unpaired surrogates and never passes more than U+10FFFF.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Returns whether `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are not accepted, since they can only start an overlong two-byte
    // form; 0x80 to 0xBF and 0xF5 and above fall to the rejection below.
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Rejects overlong three- and four-byte forms (E0 80 80 decodes to 0), the surrogate range and
    // anything past U+10FFFF (F4 90 80 80).
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += len;
  }
  return true;
}

// Returns whether a REG_SZ's bytes can be written between quotes and read
// back unchanged: valid UTF-8 (so the file stays text) and no control byte
// but tab (a zero byte or a line break would end or split the line).
bool isQuotableText(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass this loop and are judged by isValidUtf8; tab and DEL are allowed.
    if (u < 0x20 && c != '\t') return false;
  }
  return isValidUtf8(s);
}

// Returns whether a name can stand between quotes (raw bytes are fine; a zero
// byte or line break is not).
bool isWritableName(std::string_view s) {
  // The explicit length keeps the zero byte in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Escapes only backslash and quote, the two escapes parseQuoted accepts, so a"b is written as
// "a\"b" and reads back as a"b.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Parses a quoted string at s[pos] (which is '"'); on success `pos` is just
// past the closing quote. Returns the reason on failure.
std::optional<std::string> parseQuoted(std::string_view s, std::size_t& pos, std::string& out) {
  // Returns nullopt on success; `pos` moves only then. A backslash as the last byte ends the loop
  // and is reported as a missing closing quote.
  out.clear();
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return std::nullopt;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) break;
      const char e = s[++i];
      if (e != '\\' && e != '"')
        return "unknown escape \"\\" + std::string(1, e) + "\" in a quoted string (only \\\\ and \\\" are allowed)";
      out += e;
      continue;
    }
    out += c;
  }
  return std::string("quoted string without its closing quote");
}

// Returns whether only blanks or a ";" comment follow position `pos`.
bool onlyCommentAfter(std::string_view s, std::size_t pos) {
  // The min() keeps substr from throwing when `pos` lies past the end.
  auto rest = ascii::trimBlanks(s.substr(std::min(pos, s.size())));
  return rest.empty() || rest.front() == ';';
}

// Cuts a ";" comment off unquoted data and trims blanks.
std::string_view dataWithoutComment(std::string_view s) {
  // Cuts at the first ';', which is safe here because unquoted data holds no ';'.
  if (auto semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  return ascii::trimBlanks(s);
}

// Parses comma-separated hex bytes ("01,ff, 0a"); a single trailing comma is
// allowed. Returns the reason on failure.
std::optional<std::string> parseHexBytes(std::string_view s, std::string& out) {
  out.clear();
  // Blank input gives zero bytes, so "hex:" alone is an empty value, as formatRegValue writes one.
  if (ascii::trimBlanks(s).empty()) return std::nullopt;
  auto items = ascii::split(s, ',');
  // "01," keeps one byte, but a lone "," leaves one empty item and is refused.
  if (items.size() > 1 && ascii::trimBlanks(items.back()).empty()) items.pop_back();
  out.reserve(items.size());
  for (auto item : items) {
    item = ascii::trimBlanks(item);
    // One digit is allowed, so "f" gives 0x0f.
    if (item.empty() || item.size() > 2) return "hex byte " + excerpt(item) + " is not one or two hex digits";
    int v = 0;
    for (char c : item) {
      const int d = hexDigit(c);
      if (d < 0) return "hex byte " + excerpt(item) + " is not one or two hex digits";
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return std::nullopt;
}

// Parses 1 to 8 hex digits.
std::optional<std::uint32_t> parseHex32(std::string_view s) {
  // At most eight digits, so the shifts never lose bits; "ffffffff" gives 0xffffffff.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Decodes UTF-16LE (without its byte-order mark) to UTF-8. Returns the line
// (1-based) and reason of the first fault.
std::optional<std::pair<int, std::string>> decodeUtf16le(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 2);
  // Counts '\n' so a fault is reported on the line it occurs in, counted from 1.
  int line = 1;
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8);
  };
  // A trailing odd byte is left out of the loop and reported only after every full unit has
  // decoded cleanly.
  const std::size_t units = in.size() - in.size() % 2;
  for (std::size_t i = 0; i < units; i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xd800 && cp <= 0xdbff) {
      // A high surrogate as the last unit has no partner.
      if (i + 2 >= units) return std::make_pair(line, std::string("unpaired UTF-16 surrogate"));
      const std::uint32_t low = unit(i + 2);
      if (low < 0xdc00 || low > 0xdfff) return std::make_pair(line, std::string("unpaired UTF-16 surrogate"));
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      // Skips the low unit; the loop step skips the high one.
      i += 2;
    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
      return std::make_pair(line, std::string("unpaired UTF-16 surrogate"));
    }
    if (cp == '\n') ++line;
    appendUtf8(out, cp);
  }
  if (units != in.size()) return std::make_pair(line, std::string("UTF-16 text with an odd number of bytes"));
  return std::nullopt;
}

// Always two lowercase digits: 0x0a gives "0a".
std::string hexByte(unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

}  // namespace

// Returns "" for the bare root, the normalised rest for a key below it, or nullopt for any other
// root; "hkcu\\A\" gives "A".
std::optional<std::string> pathBelowRoot(std::string_view fullKey) {
  const auto slash = fullKey.find('\\');
  const auto root = fullKey.substr(0, slash);
  if (!ascii::equalsIgnoreCase(root, kRootLong) && !ascii::equalsIgnoreCase(root, kRootShort)) return std::nullopt;
  if (slash == std::string_view::npos) return std::string();
  return normalisePath(fullKey.substr(slash + 1));
}

// Inverse of pathBelowRoot: "" gives "HKEY_CURRENT_USER" and "A\B" gives "HKEY_CURRENT_USER\A\B".
std::string fullKeyName(std::string_view path) {
  std::string out(kRootLong);
  if (!path.empty()) {
    out += '\\';
    out += path;
  }
  return out;
}

// The bytes are kept as they are; BOM handling and UTF-16 decoding wait for the first next().
RegFileReader::RegFileReader(std::string fileName, std::string_view bytes)
    : fileName_(std::move(fileName)), text_(bytes) {}

// Failure is sticky: the state and error are kept so every later next() returns this same error.
Error RegFileReader::fail(int line, std::string reason) {
  state_ = State::kFailed;
  error_ = makeError(Error::Code::kInvalidArgument, fileName_ + ":" + std::to_string(line) + ": " + reason);
  return error_;
}

// Joins physical lines into one logical line numbered by its first physical line; `cut` is set
// when the file ends right after a continuing backslash.
std::optional<RegFileReader::Line> RegFileReader::nextLine() {
  if (pos_ >= text_.size()) return std::nullopt;
  Line logical;
  bool first = true;
  bool inQuotes = false;  // carried across continued lines
  for (;;) {
    // Reachable only after a continuation, since the first pass is guarded above.
    if (pos_ >= text_.size()) {
      logical.cut = true;
      return logical;
    }
    const auto end = text_.find('\n', pos_);
    std::string_view phys(text_.data() + pos_, (end == std::string::npos ? text_.size() : end) - pos_);
    pos_ = end == std::string::npos ? text_.size() : end + 1;
    ++line_;
    // CRLF files read like LF files.
    if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
    if (first) {
      logical.number = line_;
      first = false;
      // Only value lines continue; a comment or key line ending in "\" is
      // taken as it is.
      const auto t = ascii::trimBlanks(phys);
      // Blank, comment and key lines are returned whole, even if they end in a backslash.
      if (t.empty() || (t.front() != '"' && t.front() != '@')) {
        logical.text = phys;
        return logical;
      }
    } else {
      while (!phys.empty() && isBlank(phys.front())) phys.remove_prefix(1);
    }
    // Track quotes so a backslash inside a quoted string never continues,
    // and comments so one ending in a backslash does not either.
    bool commented = false;
    for (std::size_t i = 0; i < phys.size() && !commented; ++i) {
      // Skips the escaped byte so \" inside quotes does not toggle the quote state.
      if (inQuotes && phys[i] == '\\') {
        ++i;
      } else if (phys[i] == '"') {
        inQuotes = !inQuotes;
      } else if (!inQuotes && phys[i] == ';') {
        commented = true;
      }
    }
    auto trimmed = phys;
    while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.remove_suffix(1);
    // `"a"=hex:01,\` followed by `  02` joins to `"a"=hex:01,02`: the backslash and trailing
    // blanks are dropped here, and the next line's leading blanks are dropped above.
    if (!inQuotes && !commented && !trimmed.empty() && trimmed.back() == '\\') {
      trimmed.remove_suffix(1);
      logical.text += trimmed;
      continue;
    }
    // The last piece keeps its trailing blanks; callers trim the whole line.
    logical.text += phys;
    return logical;
  }
}

// The header state runs once, on the first call; afterwards each call returns the next operation,
// nullopt at the end, or the stored error.
Result<std::optional<RegOperation>> RegFileReader::next() {
  switch (state_) {
    case State::kFailed:
      return error_;
    case State::kDone:
      return std::optional<RegOperation>();
    case State::kHeader: {
      std::string_view raw = text_;
      // An FF FE mark means UTF-16LE: the rest is decoded to UTF-8 and replaces the text, so all
      // later parsing sees UTF-8.
      if (raw.size() >= 2 && raw[0] == '\xff' && raw[1] == '\xfe') {
        std::string decoded;
        if (auto fault = decodeUtf16le(raw.substr(2), decoded)) return fail(fault->first, fault->second);
        text_ = std::move(decoded);
      } else if (raw.size() >= 2 && raw[0] == '\xfe' && raw[1] == '\xff') {
        return fail(1, "UTF-16 big-endian files are not supported; save it as UTF-8 or UTF-16LE");
      } else if (raw.substr(0, 3) == "\xef\xbb\xbf") {
        text_.erase(0, 3);
      }
      auto header = nextLine();
      auto h = header ? ascii::trimBlanks(header->text) : std::string_view();
      if (h != kHeader5 && h != kHeader4)
        return fail(1, "not a registry file: the first line must be \"" + std::string(kHeader5) + "\" or \"" +
                           std::string(kHeader4) + "\"");
      state_ = State::kBody;
      [[fallthrough]];
    }
    case State::kBody:
      break;
  }
  for (;;) {
    auto line = nextLine();
    if (!line) {
      state_ = State::kDone;
      return std::optional<RegOperation>();
    }
    // A file ending in a continuing backslash is an error rather than a silently shortened value.
    if (line->cut) return fail(line->number, "the file ends in the middle of a continued line");
    const auto t = ascii::trimBlanks(line->text);
    // Blank and comment lines produce no operation; the loop reads on.
    if (t.empty() || t.front() == ';') continue;
    if (t.front() == '[') return parseKeyLine(t, line->number);
    return parseValueLine(t, line->number);
  }
}

Result<std::optional<RegOperation>> RegFileReader::parseKeyLine(std::string_view t, int lineNo) {
  // A lone "[" fails here, and "[]" fails below because "" is not a root.
  if (t.back() != ']') return fail(lineNo, "key line without its closing \"]\"");
  auto inner = t.substr(1, t.size() - 2);
  RegOperation op;
  op.line = lineNo;
  op.kind = RegOperation::Kind::kCreateKey;
  // "[-HKCU\A]" deletes the key.
  if (!inner.empty() && inner.front() == '-') {
    op.kind = RegOperation::Kind::kDeleteKey;
    inner.remove_prefix(1);
  }
  auto path = pathBelowRoot(inner);
  if (!path) return fail(lineNo, "key " + excerpt(inner) + " is not below HKEY_CURRENT_USER (or HKCU)");
  // The whole tree cannot be deleted this way; a deleted subkey can be.
  if (op.kind == RegOperation::Kind::kDeleteKey && path->empty())
    return fail(lineNo, "the root key HKEY_CURRENT_USER cannot be deleted");
  op.key = std::move(*path);
  // Value lines after a deleted key are refused, because they have no key to go into.
  haveKey_ = op.kind == RegOperation::Kind::kCreateKey;
  key_ = op.key;
  return std::optional<RegOperation>(std::move(op));
}

Result<std::optional<RegOperation>> RegFileReader::parseValueLine(std::string_view t, int lineNo) {
  RegOperation op;
  op.line = lineNo;
  std::size_t p = 0;
  // '@' names the default value, whose name stays empty.
  if (t.front() == '@') {
    p = 1;
  } else if (t.front() == '"') {
    if (auto why = parseQuoted(t, p, op.name)) return fail(lineNo, "value name: " + *why);
  } else {
    return fail(lineNo, "expected \"[KEY]\", a quoted value name or @, found " + excerpt(t));
  }
  // Checked after parsing the name, so a malformed name is reported first.
  if (!haveKey_) return fail(lineNo, "value line before any key line (or after a deleted key)");
  op.key = key_;
  while (p < t.size() && isBlank(t[p])) ++p;
  if (p >= t.size() || t[p] != '=') return fail(lineNo, "expected \"=\" after the value name");
  ++p;
  while (p < t.size() && isBlank(t[p])) ++p;
  const auto data = t.substr(p);
  // "=-" deletes the value; only a comment may follow.
  if (!data.empty() && data.front() == '-') {
    if (!onlyCommentAfter(data, 1)) return fail(lineNo, "unexpected text after \"=-\"");
    op.kind = RegOperation::Kind::kDeleteValue;
    return std::optional<RegOperation>(std::move(op));
  }
  op.kind = RegOperation::Kind::kSetValue;
  if (!data.empty() && data.front() == '"') {
    std::size_t q = 0;
    op.value.type = ValueType::kSz;
    if (auto why = parseQuoted(data, q, op.value.data)) return fail(lineNo, "string data: " + *why);
    if (!onlyCommentAfter(data, q)) return fail(lineNo, "unexpected text after the closing quote");
    return std::optional<RegOperation>(std::move(op));
  }
  // Reads at most eight hex digits; a trailing comment is allowed.
  if (startsWithIgnoreCase(data, "dword:")) {
    const auto digits = dataWithoutComment(data.substr(6));
    auto v = parseHex32(digits);
    if (!v) return fail(lineNo, "dword data " + excerpt(digits) + " is not 1 to 8 hex digits");
    op.value = Value::dword(*v);
    return std::optional<RegOperation>(std::move(op));
  }
  std::string_view bytes;
  if (startsWithIgnoreCase(data, "hex:")) {
    op.value.type = ValueType::kBinary;
    bytes = data.substr(4);
  } else if (startsWithIgnoreCase(data, "hex(")) {
    const auto close = data.find(')');
    // N is hex and becomes the type number unchecked, so "hex(b):" gives type 11.
    auto type = close == std::string_view::npos ? std::nullopt : parseHex32(data.substr(4, close - 4));
    // Missing ')', bad digits or no ':' right after ')' are reported alike.
    if (!type || close + 1 >= data.size() || data[close + 1] != ':')
      return fail(lineNo, "expected hex(N): with N 1 to 8 hex digits, found " + excerpt(data));
    op.value.type = static_cast<ValueType>(*type);
    bytes = data.substr(close + 2);
  } else {
    return fail(lineNo,
                "unknown value data " + excerpt(data) + " (expected \"string\", dword:, hex:, hex(N): or - to delete)");
  }
  if (auto why = parseHexBytes(dataWithoutComment(bytes), op.value.data)) return fail(lineNo, *why);
  return std::optional<RegOperation>(std::move(op));
}

// Returns either every operation or the first error, never a partial list.
Result<std::vector<RegOperation>> parseRegText(std::string_view fileName, std::string_view bytes) {
  RegFileReader reader{std::string(fileName), bytes};
  std::vector<RegOperation> ops;
  for (;;) {
    auto op = reader.next();
    if (!op) return op.error();
    if (!*op) return ops;
    ops.push_back(std::move(**op));
  }
}

Result<std::vector<RegOperation>> readRegFile(const std::filesystem::path& file) {
  std::error_code ec;
  // The size is checked before reading, so a file over the limit is never loaded; a file that
  // cannot be examined is reported as kNotFound.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return makeError(Error::Code::kNotFound, file.string() + ": cannot read: " + ec.message());
  if (size > kMaxFileBytes) return makeError(Error::Code::kInvalidArgument, file.string() + ": file too large");
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) return makeError(file.string() + ": cannot read");
  return parseRegText(file.string(), bytes);
}

Status applyRegOperations(Registry& hive, const std::vector<RegOperation>& operations, std::string_view fileName) {
  // Each operation runs inside one hive transaction, in file order.
  return hive.transaction([&]() -> Status {
    for (const auto& op : operations) {
      Status st;
      switch (op.kind) {
        case RegOperation::Kind::kCreateKey:
          st = hive.createKey(op.key);
          break;
        case RegOperation::Kind::kDeleteKey:
          st = hive.deleteKey(op.key);
          break;
        case RegOperation::Kind::kSetValue:
          st = hive.setValue(op.key, op.name, op.value);
          break;
        case RegOperation::Kind::kDeleteValue:
          st = hive.deleteValue(op.key, op.name);
          break;
      }
      // Deleting what is not there leaves the hive as the file wants it.
      if (!st && st.error().code != Error::Code::kNotFound)
        return makeError(st.error().code,
                         std::string(fileName) + ":" + std::to_string(op.line) + ": " + st.error().message);
    }
    return {};
  });
}

// Parsing finishes before anything is applied, so a syntax error anywhere leaves the hive
// untouched.
Status importRegText(Registry& hive, std::string_view fileName, std::string_view bytes) {
  auto ops = parseRegText(fileName, bytes);
  if (!ops) return ops.error();
  return applyRegOperations(hive, *ops, fileName);
}

Status importRegFile(Registry& hive, const std::filesystem::path& file) {
  auto ops = readRegFile(file);
  if (!ops) return ops.error();
  return applyRegOperations(hive, *ops, file.string());
}

Result<std::string> formatRegValue(std::string_view name, const Value& value) {
  if (!isWritableName(name))
    return makeError(Error::Code::kInvalidArgument,
                     "value name " + excerpt(name) + " holds a zero byte or line break and cannot be written");
  // An empty name is written as the default value "@", which parseValueLine reads back as an empty
  // name.
  std::string out = name.empty() ? "@=" : quote(name) + "=";
  const auto type = static_cast<std::uint32_t>(value.type);
  // A REG_SZ is quoted only when it can round-trip; otherwise it falls through to the hex forms.
  if (value.type == ValueType::kSz && isQuotableText(value.data)) return out + quote(value.data) + "\n";
  if (auto dw = value.asDword()) {
    std::string digits;
    // Eight digits from the top nibble down: 255 gives "dword:000000ff".
    for (int shift = 28; shift >= 0; shift -= 4) digits += "0123456789abcdef"[(*dw >> shift) & 15];
    return out + "dword:" + digits + "\n";
  }
  if (value.type == ValueType::kBinary) {
    out += "hex:";
  } else {
    std::ostringstream t;
    // The type number in unpadded lowercase hex, which parseHex32 reads back.
    t << std::hex << type;
    out += "hex(" + t.str() + "):";
  }
  std::size_t column = out.size();
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    std::string piece = hexByte(static_cast<unsigned char>(value.data[i]));
    if (i + 1 < value.data.size()) piece += ',';
    // After `"n"=hex:` (8 columns) each byte takes 3, so 23 bytes fit before column 77.
    // Continuation lines start at column 2 and hold 25. nextLine strips the backslash and the
    // indent, so the bytes read back unchanged.
    if (column + piece.size() > kWrapColumn) {
      out += "\\\n  ";
      column = 2;
    }
    out += piece;
    column += piece.size();
  }
  return out + "\n";
}

namespace {

// Writes the key and its subtree, parents before children and subkeys in
// enumeration order. A stack of paths rather than recursion: keys may nest
// deeper than any thread's stack allows.
Status writeTree(Registry& hive, const std::string& top, std::string& out) {
  // Pops from the back, so each key is written before its subkeys; every key's block ends with a
  // blank line.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    out += "[" + fullKeyName(path) + "]\n";
    auto values = hive.values(path);
    if (!values) return values.error();
    for (const auto& v : *values) {
      auto line = formatRegValue(v.name, v.value);
      if (!line) return makeError(line.error().code, fullKeyName(path) + ": " + line.error().message);
      out += *line;
    }
    out += "\n";
    auto subs = hive.subKeys(path);
    if (!subs) return subs.error();
    // Pushed in reverse so they are popped in enumeration order.
    for (auto sub = subs->rbegin(); sub != subs->rend(); ++sub) {
      if (!isWritableName(*sub))
        return makeError(Error::Code::kInvalidArgument,
                         "key " + excerpt(fullKeyName(path)) + " has a subkey " + excerpt(*sub) +
                             " whose name holds a zero byte or line break and cannot be written");
      pending.push_back(path.empty() ? *sub : path + "\\" + *sub);
    }
  }
  return {};
}

}  // namespace

// Walks down one segment at a time, matching names case-insensitively and taking the first match
// in enumeration order; "software\x" gives the stored "Software\X", and "" gives the root.
Result<std::string> storedKeyPath(Registry& hive, std::string_view path) {
  const std::string wanted = normalisePath(path);
  std::string stored;
  auto st = hive.snapshot([&]() -> Status {
    for (auto seg : ascii::split(wanted, '\\')) {
      if (seg.empty()) continue;
      auto subs = hive.subKeys(stored);
      if (!subs) return subs.error();
      auto it = std::find_if(subs->begin(), subs->end(),
                             [&](const std::string& s) { return ascii::equalsIgnoreCase(s, seg); });
      if (it == subs->end()) return makeError(Error::Code::kNotFound, "key " + fullKeyName(wanted) + " not found");
      stored += stored.empty() ? *it : "\\" + *it;
    }
    return {};
  });
  if (!st) return st.error();
  return stored;
}

Result<std::string> exportRegText(Registry& hive, std::string_view path) {
  std::string out;
  // One snapshot: the file shows the subtree as it was at one moment.
  auto st = hive.snapshot([&]() -> Status {
    // Spell each segment as stored, so the file recreates the same names.
    auto stored = storedKeyPath(hive, path);
    if (!stored) return stored.error();
    // The header is written only once the key is found, so a missing key yields an error rather
    // than a header-only file.
    out = std::string(kHeader5) + "\n\n";
    return writeTree(hive, *stored, out);
  });
  if (!st) return st.error();
  return out;
}

}  // namespace ostrella
