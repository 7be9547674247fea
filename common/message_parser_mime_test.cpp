// Tests of the body part walk and the decoders behind the link scan.
#include "common/message_parser_mime.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrella::message_parser {
namespace {

using Segments = std::vector<std::pair<std::string, TransferEncoding>>;

// Runs a BodyPartReader over the body until next() returns false and copies each segment into an
// owned string beside its encoding. The copy lets the result compare by value with a case's
// expected list. The segment views point into body, which lives as long as the loop does.
Segments segmentsOf(std::string_view body) {
  Segments out;
  BodyPartReader reader(body);
  // One BodySegment is reused for every call, and next() overwrites both its fields each time it
  // returns true.
  BodySegment s;
  while (reader.next(s)) out.emplace_back(std::string(s.text), s.encoding);
  return out;
}

// Short names for the four encodings, so each expected segment fits on one line of the case
// tables.
constexpr auto kUndeclared = TransferEncoding::kUndeclared;
constexpr auto kIdentity = TransferEncoding::kIdentity;
constexpr auto kQp = TransferEncoding::kQuotedPrintable;
constexpr auto kBase64 = TransferEncoding::kBase64;

// A "--token" line opens a part only when a "Content-..." header line follows it, or when the
// token was declared by a boundary parameter. Plain dashes, signatures and indented or embedded
// "--b" stay text. After the closing "--b--", the epilogue comes back as kIdentity, not
// kUndeclared. A body with no closing delimiter still yields its last part.
TEST(BodyPartReaderTest, Cases) {
  struct {
    const char* name;
    std::string body;
    Segments want;
  } cases[] = {
      {"plain body is one undeclared segment", "a\r\n--\r\nb\r\n", {{"a\r\n--\r\nb\r\n", kUndeclared}}},
      {"empty body", "", {}},
      {"dashes without a part header", "x\r\n--sig\r\ny\r\n-----\r\n\r\nz", {{"x\r\n--sig\r\ny\r\n-----\r\n\r\nz", kUndeclared}}},
      {"parts by undeclared boundary",
       "pre\r\n--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nQQ==\r\n--b\r\n"
       "Content-Transfer-Encoding: Quoted-Printable\r\n\r\nx=3D\r\n--b--\r\nepi\r\n",
       {{"pre\r\n", kUndeclared}, {"QQ==\r\n", kBase64}, {"x=3D\r\n", kQp}, {"epi\r\n", kIdentity}}},
      {"non-text parts passed over",
       "--b\r\nContent-Type: image/gif\r\n\r\nGIF\r\n--b\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--b\r\n"
       "Content-Type: TEXT/html\r\n\r\n<p>\r\n--b--\r\n",
       {{"<p>\r\n", kIdentity}}},
      {"declared boundary opens a part without headers",
       "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nplain\r\n--i--\r\n--o--\r\n",
       {{"plain\r\n", kIdentity}}},
      {"quoted boundary with spaces, folded header",
       "--o\r\nContent-Type: multipart/related;\r\n boundary=\"a b\"\r\n\r\n--a b\r\n\r\nx\r\n--a b--\r\n",
       {{"x\r\n", kIdentity}}},
      {"part header that stops at a non-header line",
       "--b\r\nContent-Type: text/plain\r\nnot a header\r\n--b--\r\n", {{"not a header\r\n", kIdentity}}},
      {"LF line ends", "--b\nContent-Transfer-Encoding: base64\n\nQQ==\n--b--\n", {{"QQ==\n", kBase64}}},
      {"dashes within lines are no delimiters",
       "--b\r\nContent-Type: text/plain\r\n\r\na--b\r\n-\r\n-x-\r\n --b\r\nend-\r\n--b--\r\n",
       {{"a--b\r\n-\r\n-x-\r\n --b\r\nend-\r\n", kIdentity}}},
      {"unclosed last part", "--b\r\nContent-Type: text/plain\r\n\r\ntail", {{"tail", kIdentity}}},
  };
  // SCOPED_TRACE labels any failure with the case's name, since all the cases share one EXPECT_EQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segmentsOf(c.body), c.want);
  }
}

// "=3d" shows that lower-case hex decodes. Spaces and tabs between "=" and the line end still form
// a soft break. A trailing "=" is dropped, while "=G1" and a lone "=4" are kept as typed.
TEST(DecodeTest, QuotedPrintable) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a=3Db", "a=b"},     {"a=3db", "a=b"},         {"ab=\r\ncd", "abcd"}, {"ab=\ncd", "abcd"},
      {"ab= \t\r\ncd", "abcd"}, {"a=", "a"},          {"a=G1", "a=G1"},      {"a=4", "a=4"},
      {"=2E=2e", ".."},     {"a = b", "a = b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeQuotedPrintable(c.in), c.want);
  }
}

// "Q" alone yields nothing, because a single leftover character is not a group of 2 or 3. The "!"
// bytes around "QUJD" are skipped as outside the alphabet.
TEST(DecodeTest, Base64) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"aHR0cDovL2EuY29t", "http://a.com"}, {"aHR0\r\ncDov\r\nL2EuY29t", "http://a.com"}, {"QQ==", "A"},
      {"QUI=", "AB"}, {"QUJD", "ABC"}, {"Q", ""}, {"", ""}, {"!!QUJD!!", "ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeBase64(c.in), c.want);
  }
}

// "&#46" decodes without its ";". "&amp x" decodes because the space ends the name, but "&ampx"
// and "&amp=1" are left alone. Code point 0, the surrogate D800, values above 10FFFF and a number
// too long all stay as typed. "&#x442;" and "&nbsp;" show the UTF-8 output.
TEST(DecodeTest, HtmlReferences) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"&#104;&#x74;&#X74;p", "http"}, {"&#46", "."},           {"a&period;b&colon;&sol;", "a.b:/"},
      {"&amp;&AMP;&lt;&gt;&quot;", "&&<>\""}, {"&amp x", "& x"}, {"&ampx=1", "&ampx=1"}, {"&amp=1", "&amp=1"},
      {"&commat;&#64;", "@@"},         {"&#x442;", "\xd1\x82"}, {"&#0;&#xD800;&#x110000;", "&#0;&#xD800;&#x110000;"},
      {"&#123456789;", "&#123456789;"}, {"&unknown; & &;", "&unknown; & &;"}, {"&nbsp;", "\xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeHtmlReferences(c.in), c.want);
  }
}

// Each text is checked by both predicates independently, so a row may be true for both. Lower-case
// "=2e" does not mark quoted-printable, but "=10" in "width=100" does, because its digits count as
// upper-case hex.
TEST(DecodeTest, UndeclaredEncodingIsRecognised) {
  struct {
    const char* text;
    bool base64;
    bool quotedPrintable;
  } cases[] = {
      // A final "=" reads as a soft line break too: base64 is tried first.
      {"aHR0cDovL2EuY29tLyBhbmQgbW9y\r\nZQ==\r\n", true, true},
      {"aHR0cDovL2EuY29tLyBhbmQgbW9y\r\nZQ==\r\nmore\r\n", false, true},  // a line after the short one
      {"short", false, false},
      {"Hello world, this is text.\r\n", false, false},
      {"soft=\r\nbreak", false, true},
      {"escape =2E here", false, true},
      {"lower =2e is no sign", false, false},
      {"width=100 height=20", false, true},  // taken for QP: only query strings suffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looksBase64(c.text), c.base64);
    EXPECT_EQ(looksQuotedPrintable(c.text), c.quotedPrintable);
  }
}

// Transfer decoding comes first, so "&amp;" still gets undone inside base64 text. An undeclared
// "a=3D" is taken for quoted-printable because of its upper-case escape. Under kIdentity, "=3D"
// stays and only the reference is decoded.
TEST(DecodeTest, Segment) {
  EXPECT_EQ(decodeSegment({"aHR0cDovL2EuY29tLyZhbXA7eA==", kUndeclared}), "http://a.com/&x");
  EXPECT_EQ(decodeSegment({"a=3D&amp;", kUndeclared}), "a=&");
  EXPECT_EQ(decodeSegment({"a=3D&amp;", kIdentity}), "a=3D&");
  EXPECT_EQ(decodeSegment({"a=3D", kQp}), "a=");
  EXPECT_EQ(decodeSegment({"QQ==", kBase64}), "A");
}

}  // namespace
}  // namespace ostrella::message_parser
