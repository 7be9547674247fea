// Tests of the .reg reader and writer: accepted syntax, rejected input with
// its line, encodings, the writing rules and byte-exact round trips through
// a real hive.
#include "platform/reg_file.h"

#include "platform/hive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

namespace ostrella {
namespace {

using ::testing::HasSubstr;
using Kind = RegOperation::Kind;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00\n";

// Each helper fills RegOperation in declaration order (kind, key, name, value, line), giving key
// and delete operations an empty name and a default Value so the defaulted operator== compares
// them exactly.
RegOperation createKey(std::string key, int line) { return {Kind::kCreateKey, std::move(key), "", {}, line}; }
RegOperation deleteKey(std::string key, int line) { return {Kind::kDeleteKey, std::move(key), "", {}, line}; }
RegOperation setValue(std::string key, std::string name, Value v, int line) {
  return {Kind::kSetValue, std::move(key), std::move(name), std::move(v), line};
}
RegOperation deleteValue(std::string key, std::string name, int line) {
  return {Kind::kDeleteValue, std::move(key), std::move(name), {}, line};
}
// Stores the bytes exactly as given, with no terminating zero, which is how the reader stores a
// quoted string.
Value sz(std::string_view s) { return {ValueType::kSz, std::string(s)}; }
// Casts any number to ValueType, including types with no named enumerator such as 11 or
// 0xffffffff, so hex(N) data of any type can be expected.
Value typed(std::uint32_t type, std::string_view bytes) { return {static_cast<ValueType>(type), std::string(bytes)}; }

// Prints the data as decimal bytes so that zero and non-printable bytes show in a failure message,
// e.g. data "\x01\xff" appears as "data=1,255,".
std::string describe(const RegOperation& op) {
  std::string bytes;
  for (unsigned char c : op.value.data) bytes += std::to_string(c) + ",";
  return "kind=" + std::to_string(static_cast<int>(op.kind)) + " key=" + op.key + " name=" + op.name +
         " type=" + std::to_string(static_cast<std::uint32_t>(op.value.type)) + " data=" + bytes +
         " line=" + std::to_string(op.line);
}

// The size is asserted before the loop so the indexing below stays in range; ASSERT_* here returns
// only from this helper, not from the calling test.
void expectOperations(std::string_view text, const std::vector<RegOperation>& want) {
  auto got = parseRegText("t.reg", text);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i], want[i]) << describe((*got)[i]);
}

// Notable cases: "A\\\\B\\" shows that empty path segments are dropped; the root alone gives key
// ""; a backslash after a comment does not continue the line; with a blank line and an indented
// comment, entry line numbers still count physical lines.
TEST(RegFileReader, ReadsEveryEntryForm) {
  const struct {
    const char* name;
    std::string body;  // after the header line
    std::vector<RegOperation> want;
  } cases[] = {
      {"key", "[HKEY_CURRENT_USER\\Software\\Ostrella]\n", {createKey("Software\\Ostrella", 2)}},
      {"short root, any case, empty segments", "[hkcu\\A\\\\B\\]\n", {createKey("A\\B", 2)}},
      {"root itself", "[HKEY_CURRENT_USER]\n@=\"r\"\n", {createKey("", 2), setValue("", "", sz("r"), 3)}},
      {"delete key", "[-HKCU\\Software\\Old]\n", {deleteKey("Software\\Old", 2)}},
      {"escapes in name and data",
       "[HKCU\\K]\n\"a\\\"b\\\\c\"=\"x\\\\y\\\"z\"\n",
       {createKey("K", 2), setValue("K", "a\"b\\c", sz("x\\y\"z"), 3)}},
      {"string ending in a backslash",
       "[HKCU\\K]\n\"p\"=\"C:\\\\\"\n",
       {createKey("K", 2), setValue("K", "p", sz("C:\\"), 3)}},
      {"semicolon and brackets inside quotes",
       "[HKCU\\K]\n\"a;b\"=\"[x];y\"\n",
       {createKey("K", 2), setValue("K", "a;b", sz("[x];y"), 3)}},
      {"default value and its deletion",
       "[HKCU\\K]\n@=\"d\"\n@=-\n",
       {createKey("K", 2), setValue("K", "", sz("d"), 3), deleteValue("K", "", 4)}},
      {"delete value", "[HKCU\\K]\n\"n\"=-\n", {createKey("K", 2), deleteValue("K", "n", 3)}},
      {"dword",
       "[HKCU\\K]\n\"a\"=dword:0000002a\n\"b\"=DWORD:FFFFFFFF\n\"c\"=dword:7\n",
       {createKey("K", 2), setValue("K", "a", Value::dword(42), 3), setValue("K", "b", Value::dword(0xffffffff), 4),
        setValue("K", "c", Value::dword(7), 5)}},
      {"binary",
       "[HKCU\\K]\n\"b\"=hex:01,0a,FF\n\"e\"=hex:\n\"t\"=hex:1,2,\n",
       {createKey("K", 2), setValue("K", "b", typed(3, "\x01\x0a\xff"), 3), setValue("K", "e", typed(3, ""), 4),
        setValue("K", "t", typed(3, "\x01\x02"), 5)}},
      {"hex(N) for any type",
       "[HKCU\\K]\n\"x\"=hex(2):25,00\n\"m\"=hex(7):61,00,00\n\"q\"=hex(b):01,00,00,00,00,00,00,00\n\"s\"=hex(1):\n",
       {createKey("K", 2), setValue("K", "x", typed(2, std::string("%\0", 2)), 3),
        setValue("K", "m", typed(7, std::string("a\0\0", 3)), 4),
        setValue("K", "q", typed(11, std::string("\x01\0\0\0\0\0\0\0", 8)), 5), setValue("K", "s", typed(1, ""), 6)}},
      {"continued hex lines",
       "[HKCU\\K]\n\"b\"=hex:01,02,\\\n  03,04,\\\n\t05\n\"c\"=dword:1\n",
       {createKey("K", 2), setValue("K", "b", typed(3, "\x01\x02\x03\x04\x05"), 3),
        setValue("K", "c", Value::dword(1), 6)}},
      {"backslash at the end of a comment does not continue",
       "[HKCU\\K]\n\"a\"=dword:1 ; note \\\n\"b\"=dword:2\n",
       {createKey("K", 2), setValue("K", "a", Value::dword(1), 3), setValue("K", "b", Value::dword(2), 4)}},
      {"comments, blank lines, blanks around =",
       "; first\n\n[HKCU\\K]\n  ; indented\n\"a\" = \"v\" ; trailing\n\"b\"=hex:01 ;c\n",
       {createKey("K", 4), setValue("K", "a", sz("v"), 6), setValue("K", "b", typed(3, "\x01"), 7)}},
      {"CRLF line ends",
       "[HKCU\\K]\r\n\"a\"=\"v\"\r\n\"b\"=hex:01,\\\r\n  02\r\n",
       {createKey("K", 2), setValue("K", "a", sz("v"), 3), setValue("K", "b", typed(3, "\x01\x02"), 4)}},
      {"raw bytes pass through",
       "[HKCU\\K\xe9]\n\"n\xff\"=\"\xfe\t\"\n",
       {createKey("K\xe9", 2), setValue("K\xe9", "n\xff", sz("\xfe\t"), 3)}},
      {"values follow the latest key",
       "[HKCU\\A]\n[HKCU\\B]\n\"v\"=\"1\"\n",
       {createKey("A", 2), createKey("B", 3), setValue("B", "v", sz("1"), 4)}},
  };
  // SCOPED_TRACE adds the case name to every failure raised inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectOperations(std::string(kHeader) + c.body, c.want);
  }
}

TEST(RegFileReader, AcceptsBothHeaders) {
  expectOperations("REGEDIT4\n\n[HKEY_CURRENT_USER\\K]\n\"a\"=\"b\"\n",
                   {createKey("K", 3), setValue("K", "a", sz("b"), 4)});
  // A file with only the header, ending in CRLF, yields no operations and no error.
  expectOperations("Windows Registry Editor Version 5.00\r\n", {});
}

TEST(RegFileReader, RejectsMalformedInputNamingItsLine) {
  const struct {
    const char* name;
    std::string text;  // whole file
    int line;
    const char* reason;
  } cases[] = {
      {"empty file", "", 1, "first line must be"},
      {"no header", "[HKCU\\K]\n", 1, "first line must be"},
      {"UTF-16 big-endian", "\xfe\xff\0W", 1, "big-endian"},
      {"unterminated name", "REGEDIT4\n[HKCU\\K]\n\"abc=x\n", 3, "closing quote"},
      {"unterminated data", "REGEDIT4\n[HKCU\\K]\n\"a\"=\"x\n", 3, "closing quote"},
      {"unknown escape", "REGEDIT4\n[HKCU\\K]\n\"a\"=\"x\\n\"\n", 3, "unknown escape"},
      {"text after the string", "REGEDIT4\n[HKCU\\K]\n\"a\"=\"x\" y\n", 3, "after the closing quote"},
      {"missing =", "REGEDIT4\n[HKCU\\K]\n\"a\" \"x\"\n", 3, "expected \"=\""},
      {"bad hex byte", "REGEDIT4\n[HKCU\\K]\n\n\"a\"=hex:01,zz\n", 4, "hex byte \"zz\""},
      {"three-digit hex byte", "REGEDIT4\n[HKCU\\K]\n\"a\"=hex:100\n", 3, "hex byte"},
      {"empty hex byte", "REGEDIT4\n[HKCU\\K]\n\"a\"=hex:01,,02\n", 3, "hex byte"},
      {"dword too long", "REGEDIT4\n[HKCU\\K]\n\"a\"=dword:123456789\n", 3, "dword data"},
      {"dword empty", "REGEDIT4\n[HKCU\\K]\n\"a\"=dword:\n", 3, "dword data"},
      {"bad hex type", "REGEDIT4\n[HKCU\\K]\n\"a\"=hex(zz):01\n", 3, "hex(N)"},
      {"hex type without colon", "REGEDIT4\n[HKCU\\K]\n\"a\"=hex(2)01\n", 3, "hex(N)"},
      {"unknown data", "REGEDIT4\n[HKCU\\K]\n\"a\"=str:x\n", 3, "unknown value data"},
      {"value before any key", "REGEDIT4\n\"a\"=\"x\"\n", 2, "before any key"},
      {"value after a deleted key", "REGEDIT4\n[-HKCU\\K]\n\"a\"=\"x\"\n", 3, "deleted key"},
      {"other root", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n", 2, "not below HKEY_CURRENT_USER"},
      {"root prefix only", "REGEDIT4\n[HKCUX\\Software]\n", 2, "not below HKEY_CURRENT_USER"},
      {"delete the root", "REGEDIT4\n[-HKEY_CURRENT_USER]\n", 2, "cannot be deleted"},
      {"key without ]", "REGEDIT4\n[HKCU\\K\n", 2, "closing \"]\""},
      {"stray text", "REGEDIT4\n[HKCU\\K]\nhello\n", 3, "expected \"[KEY]\""},
      {"cut continuation", "REGEDIT4\n[HKCU\\K]\n\"a\"=hex:01,\\\n", 3, "middle of a continued line"},
      {"error on a later entry", "REGEDIT4\n[HKCU\\K]\n\"a\"=\"ok\"\n\"b\"=hex:01,\\\n  0g\n", 4, "hex byte \"0g\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseRegText("bad.reg", c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Error::Code::kInvalidArgument);
    EXPECT_THAT(got.error().message, HasSubstr("bad.reg:" + std::to_string(c.line) + ": "));
    EXPECT_THAT(got.error().message, HasSubstr(c.reason));
  }
}

TEST(RegFileReader, StaysInItsFinalState) {
  RegFileReader bad("x.reg", "REGEDIT4\n[HKCU\\K]\n\"a\"=dword:\n");
  ASSERT_TRUE(bad.next().ok());  // the key
  auto first = bad.next();
  ASSERT_FALSE(first.ok());
  auto again = bad.next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, first.error().message);

  RegFileReader good("y.reg", "REGEDIT4\n[HKCU\\K]\n");
  ASSERT_TRUE(good.next().ok());
  // Two calls: the first reaches the end of the text and the second checks that the reader stays
  // there.
  for (int i = 0; i < 2; ++i) {
    auto end = good.next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
}

// UTF-16LE bytes (with byte-order mark) of UTF-8 text, for the encoding tests.
std::string utf16le(std::u16string_view text) {
  // Starts with the byte-order mark FF FE, then writes each UTF-16 code unit low byte first, e.g.
  // u'é' (0x00E9) becomes e9 00; a character outside the basic plane is already two surrogate
  // units in a u"" literal and is written as both.
  std::string out = "\xff\xfe";
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(RegFileReader, DecodesByteOrderMarks) {
  expectOperations("\xef\xbb\xbfWindows Registry Editor Version 5.00\n[HKCU\\K]\n", {createKey("K", 2)});
  // "é" and a character outside the basic plane become UTF-8.
  expectOperations(utf16le(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K\u00e9]\r\n"
                           u"\"n\"=\"\U0001F600\"\r\n\"b\"=hex:01,\\\r\n  02\r\n"),
                   {createKey("K\xc3\xa9", 3), setValue("K\xc3\xa9", "n", sz("\xf0\x9f\x98\x80"), 4),
                    setValue("K\xc3\xa9", "b", typed(3, "\x01\x02"), 5)});
}

TEST(RegFileReader, RejectsBrokenUtf16NamingItsLine) {
  const struct {
    const char* name;
    std::string bytes;
    int line;
    const char* reason;
  } cases[] = {
      {"odd byte count", utf16le(u"REGEDIT4\r\n[HKCU\\K]\r\n") + "x", 3, "odd number of bytes"},
      {"lone low surrogate",
       utf16le(u"REGEDIT4\r\n[HKCU\\K]\r\n\"a\"=\"") + std::string("\x00\xdc", 2) + utf16le(u"\"").substr(2), 3,
       "surrogate"},
      {"high surrogate at the end", utf16le(u"REGEDIT4\n") + std::string("\x00\xd8", 2), 2, "surrogate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseRegText("u.reg", c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message, HasSubstr("u.reg:" + std::to_string(c.line) + ": "));
    EXPECT_THAT(got.error().message, HasSubstr(c.reason));
  }
}

// The expected text follows the writing rules in the header: a tab stays literal inside quotes
// while quotes and backslashes are escaped; "wrapped" splits 30 bytes as 23 on the first line, a
// backslash, then 7 on a line indented by two spaces.
TEST(RegFileWriter, WritesEachTypeByTheDocumentedRule) {
  const struct {
    const char* name;
    std::string valueName;
    Value value;
    std::string want;
  } cases[] = {
      {"plain string", "WhiteList", sz("a^b"), "\"WhiteList\"=\"a^b\"\n"},
      {"escapes", "a\"b", sz("C:\\x\t\"q\""), "\"a\\\"b\"=\"C:\\\\x\t\\\"q\\\"\"\n"},
      {"default value", "", sz(""), "@=\"\"\n"},
      {"UTF-8 string", "n", sz("\xc3\xa9"), "\"n\"=\"\xc3\xa9\"\n"},
      {"terminating zero", "n", sz(std::string("ab\0", 3)), "\"n\"=hex(1):61,62,00\n"},
      {"embedded zero", "n", sz(std::string("a\0b", 3)), "\"n\"=hex(1):61,00,62\n"},
      {"line break", "n", sz("a\nb"), "\"n\"=hex(1):61,0a,62\n"},
      {"not UTF-8", "n", sz("\xe9"), "\"n\"=hex(1):e9\n"},
      {"overlong UTF-8", "n", sz("\xc0\xaf"), "\"n\"=hex(1):c0,af\n"},
      {"UTF-8 surrogate", "n", sz("\xed\xa0\x80"), "\"n\"=hex(1):ed,a0,80\n"},
      {"expandable string", "p", typed(2, "%HOME%"), "\"p\"=hex(2):25,48,4f,4d,45,25\n"},
      {"dword", "c", Value::dword(0x2a), "\"c\"=dword:0000002a\n"},
      {"short dword", "c", typed(4, "\x01\x02"), "\"c\"=hex(4):01,02\n"},
      {"binary", "b", typed(3, std::string("\x00\xff", 2)), "\"b\"=hex:00,ff\n"},
      {"empty binary", "b", typed(3, ""), "\"b\"=hex:\n"},
      {"other type", "q", typed(11, "\x01"), "\"q\"=hex(b):01\n"},
      {"wrapped", "b", typed(3, std::string(30, '\x11')),
       "\"b\"=hex:11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
       "  11,11,11,11,11,11,11\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = formatRegValue(c.valueName, c.value);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// A zero byte, LF or CR in a value name each make formatting fail with kInvalidArgument.
TEST(RegFileWriter, RefusesNamesAFileCannotHold) {
  for (std::string name : {std::string("a\0b", 3), std::string("a\nb"), std::string("a\rb")}) {
    auto got = formatRegValue(name, sz("x"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Error::Code::kInvalidArgument);
  }
}

// Writes one value and reads it back through the parser.
void expectRoundTrip(const std::string& name, const Value& value) {
  auto line = formatRegValue(name, value);
  ASSERT_TRUE(line.ok()) << line.error().message;
  auto ops = parseRegText("rt.reg", std::string(kHeader) + "[HKCU\\K]\n" + *line);
  ASSERT_TRUE(ops.ok()) << ops.error().message << "\n" << *line;
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[1], setValue("K", name, value, 3)) << *line;
}

// All 256 byte values for each type, including 0 and 0xffffffff: for type 1 the zero and control
// bytes force hex(1), and for type 4 a length other than 4 forces hex(4).
TEST(RegFileRoundTrip, EveryByteOfEveryType) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 7u, 11u, 0xffffffffu}) {
    SCOPED_TRACE(type);
    expectRoundTrip("all", typed(type, all));
    expectRoundTrip("empty", typed(type, ""));
  }
}

TEST(RegFileRoundTrip, RandomNamesAndData) {
  // The fixed seed makes every run generate the same 2000 cases, so a failure reproduces.
  std::mt19937 rng(20261213);  // fixed seed: the same cases on every run
  const std::uint32_t types[] = {1, 1, 1, 2, 3, 4, 7};
  auto randomBytes = [&](std::size_t n, bool text) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      int b = static_cast<int>(rng() % 256);
      // Half the time a text byte is drawn from characters that matter to the syntax; index 13 is
      // the literal's terminating zero, so a zero byte can be drawn as well.
      if (text && rng() % 2) b = "ab\\\" ;=[]@-\t,"[rng() % 14];
      s += static_cast<char>(b);
    }
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string name = randomBytes(rng() % 12, true);
    // Zero, LF and CR are replaced because formatRegValue refuses names holding them.
    for (char& c : name)
      if (c == '\0' || c == '\n' || c == '\r') c = '_';
    const auto type = types[rng() % std::size(types)];
    // For type 4, half the cases are a real 4-byte dword (written as dword:) and the rest random
    // lengths (written as hex(4):); only type 1 gets text-biased bytes, so some strings are valid
    // enough to take the quoted form.
    const auto data = type == 4 && rng() % 2 ? Value::dword(rng()) : typed(type, randomBytes(rng() % 200, type == 1));
    SCOPED_TRACE(i);
    expectRoundTrip(name, data);
    // Stops at the first failing case rather than reporting up to 2000.
    if (HasFailure()) return;
  }
}

// A hive in a fresh temporary folder.
class TempHive {
 public:
  // mkdtemp replaces the trailing XXXXXX in the writable buffer to create a new directory; the
  // hive database lives inside it.
  TempHive() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "reg_file_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    hive_ = Hive::open(dir_ / "hive.db");
  }
  // The hive pointer is dropped before its directory is removed; the error_code overload keeps
  // remove_all from throwing in the destructor.
  ~TempHive() {
    hive_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Hive& operator*() { return *hive_; }
  Hive* operator->() { return hive_.get(); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Hive> hive_;
};

// The data cover a default value with a terminating zero (written as hex(1)), an expandable
// string, 100 bytes that wrap, an empty key and a value at the root; importing the export into a
// fresh hive and exporting again must give identical text.
TEST(RegFileHive, ExportImportsBackToTheSameHive) {
  TempHive a;
  ASSERT_TRUE(a->setValue("Software\\Ostrella", "WhiteList", sz("a@b.com^c@d.com")).ok());
  ASSERT_TRUE(a->setValue("Software\\Ostrella", "SpamFound", Value::dword(7)).ok());
  ASSERT_TRUE(a->setValue("Software\\Ostrella", "", sz(std::string("def\0", 4))).ok());
  ASSERT_TRUE(a->setValue("Software\\Ostrella\\Sub Key", "Path", typed(2, "%HOME%/x")).ok());
  ASSERT_TRUE(a->setValue("Software\\Ostrella\\alpha", "Blob", typed(3, std::string(100, '\x7f'))).ok());
  ASSERT_TRUE(a->createKey("Software\\Empty").ok());
  ASSERT_TRUE(a->setValue("", "AtRoot", sz("r")).ok());

  auto text = exportRegText(*a, "");
  ASSERT_TRUE(text.ok()) << text.error().message;
  // A key with no values is still written as its own [KEY] line.
  EXPECT_THAT(*text, HasSubstr("[HKEY_CURRENT_USER\\Software\\Empty]\n"));
  // Subkeys in enumeration order (case-insensitive alphabetical).
  EXPECT_LT(text->find("Ostrella\\alpha]"), text->find("Ostrella\\Sub Key]"));

  TempHive b;
  ASSERT_TRUE(importRegText(*b, "x.reg", *text).ok());
  auto again = exportRegText(*b, "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *text);
  // The upper-case path finds the key stored as "Software\\Ostrella", and the four-byte default
  // value survives with its terminating zero.
  auto v = b->getValue("SOFTWARE\\OSTRELLA", "");
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(**v, sz(std::string("def\0", 4)));
}

// The requested path is spelt differently from the stored one, yet the output uses the stored
// spelling, contains only that subtree (not Software\\Other), and puts a blank line after the
// header and after each key's values.
TEST(RegFileHive, ExportsASubtreeWithItsStoredSpelling) {
  TempHive h;
  ASSERT_TRUE(h->setValue("Software\\Ostrella\\Sub", "v", sz("1")).ok());
  ASSERT_TRUE(h->setValue("Software\\Other", "v", sz("2")).ok());
  auto text = exportRegText(*h, "software\\OSTRELLA");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\Ostrella]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Ostrella\\Sub]\n\"v\"=\"1\"\n\n");
  auto missing = exportRegText(*h, "Software\\Nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Error::Code::kNotFound);
}

// The hive accepts a key name holding LF, but export fails because that name cannot be written to
// a file.
TEST(RegFileHive, ExportRefusesAKeyNameAFileCannotHold) {
  TempHive h;
  ASSERT_TRUE(h->createKey("Software\\bad\nname").ok());
  auto text = exportRegText(*h, "");
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error().message, HasSubstr("cannot be written"));
}

TEST(RegFileHive, ImportIsAllOrNothing) {
  TempHive h;
  ASSERT_TRUE(h->setValue("Software\\Ostrella", "Keep", sz("old")).ok());
  auto st = importRegText(
      *h, "bad.reg", "REGEDIT4\n[HKCU\\Software\\Ostrella]\n\"Keep\"=\"new\"\n\"Added\"=\"x\"\n\"Bad\"=dword:xyz\n");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message, HasSubstr("bad.reg:5: "));
  auto keep = h->getValue("Software\\Ostrella", "Keep");
  ASSERT_TRUE(keep.ok() && keep->has_value());
  EXPECT_EQ(**keep, sz("old"));
  auto added = h->getValue("Software\\Ostrella", "Added");
  ASSERT_TRUE(added.ok());
  EXPECT_FALSE(added->has_value());
}

// Deleting Software\\Old removes its subkey Deep with it; deleting a key and a value that never
// existed must not fail the import.
TEST(RegFileHive, ImportAppliesDeletionsAndIgnoresMissingOnes) {
  TempHive h;
  ASSERT_TRUE(h->setValue("Software\\Old\\Deep", "v", sz("1")).ok());
  ASSERT_TRUE(h->setValue("Software\\Ostrella", "Gone", sz("1")).ok());
  ASSERT_TRUE(importRegText(*h, "d.reg",
                            "REGEDIT4\n[-HKCU\\Software\\Old]\n[-HKCU\\Software\\NeverWas]\n"
                            "[HKCU\\Software\\Ostrella]\n\"Gone\"=-\n\"NeverWas\"=-\n\"New\"=dword:00000001\n")
                  .ok());
  // valueOr(true) makes an error from keyExists fail the check instead of passing it.
  EXPECT_FALSE(h->keyExists("Software\\Old").valueOr(true));
  auto gone = h->getValue("Software\\Ostrella", "Gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  auto added = h->getValue("Software\\Ostrella", "New");
  ASSERT_TRUE(added.ok() && added->has_value());
  EXPECT_EQ(**added, Value::dword(1));
}

// The message must name the path that could not be read.
TEST(RegFileHive, ReadRegFileNamesAMissingFile) {
  auto got = readRegFile("/nonexistent/dir/x.reg");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message, HasSubstr("/nonexistent/dir/x.reg"));
}

// A trailing backslash and a doubled separator are dropped; "HKCUSoftware" is not the root
// followed by a path, and a path with no root at all gives nullopt.
TEST(RegKeyNames, RootsAndPaths) {
  const struct {
    const char* full;
    std::optional<std::string> want;
  } cases[] = {
      {"HKCU", ""},
      {"hkey_current_user", ""},
      {"HKCU\\", ""},
      {"HKEY_CURRENT_USER\\Software\\\\Ostrella\\", "Software\\Ostrella"},
      {"HKLM\\Software", std::nullopt},
      {"HKCUSoftware", std::nullopt},
      {"Software\\Ostrella", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(pathBelowRoot(c.full), c.want);
  }
  // The root alone is written without a trailing backslash.
  EXPECT_EQ(fullKeyName(""), "HKEY_CURRENT_USER");
  EXPECT_EQ(fullKeyName("Software\\Ostrella"), "HKEY_CURRENT_USER\\Software\\Ostrella");
}

}  // namespace
}  // namespace ostrella
