// Tests of the six field scans against their exact results.
#include "oe_engine/message_fields.h"

#include <gtest/gtest.h>

#include "platform/ascii.h"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrella::oe {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// One table row: a name shown by SCOPED_TRACE when the row fails, the input text and the exact
// result the scan must give.
struct Case {
  const char* name;
  std::string message;
  std::string want;
};

// Runs the scan on every row with EXPECT_EQ, so one failing row does not hide the rows after it.
template <class Scan>
void expectAll(Scan scan, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.message), c.want);
  }
}

// Rows for the bracket rule, the removal of every "FROM:", trimming of spaces only, and which
// pieces are examined. For "From: x < a@b >" the text between "<" and ">" is kept with its spaces,
// giving " A@B ".
TEST(GetFromTest, Cases) {
  expectAll(GetFrom, {
      {"display name and address", "From: Jane Doe <jane@Example.com>\r\n\r\nbody\r\n", "JANE@EXAMPLE.COM"},
      {"address alone", "From: jane@example.com\r\n\r\n", "JANE@EXAMPLE.COM"},
      {"no space after colon", "from:jane@example.com\r\n\r\n", "JANE@EXAMPLE.COM"},
      {"spaces trimmed, tab kept", "From:   jane@example.com\t  \r\n", "JANE@EXAMPLE.COM\t"},
      {"brackets not trimmed", "From: x < a@b >\r\n", " A@B "},
      {"> without <", "From: a@b.c>\r\n", "A@B.C>"},
      {"> before <", "From: >a@b.c<\r\n", ">A@B.C<"},
      {"empty brackets", "From: Nobody <>\r\n", ""},
      {"every FROM: removed", "From: from:x@y\r\n", "X@Y"},
      {"first From line only", "From: a@b\r\nFrom: c@d\r\n", "A@B"},
      {"body line matches without header", "Subject: x\r\n\r\nFROM: Spam <s@p.am>\r\n", "S@P.AM"},
      {"body line in any case", "Subject: x\r\n\r\nfRoM: s@p.am\r\n", "S@P.AM"},
      {"leading space does not match", " From: a@b\r\n", ""},
      {"no CRLF: nothing examined", "From: a@b", ""},
      {"last piece never examined", "Subject: x\r\nFrom: a@b", ""},
      {"lone LF does not split", "X: 1\nFrom: a@b\r\n", ""},
      {"8-bit bytes pass, ASCII-only case", "From: \xe9t\xe9 <j\xe9@b\xc3\xa9.fr>\r\n", "J\xe9@B\xc3\xa9.FR"},
      {"NUL passes", "From: a\0b@c\r\n"s, "A\0B@C"s},
      {"empty text", "", ""},
  });
}

// The folded rows show that continuation lines are not joined: "To:" alone on its line leaves ""
// once the label is removed, and "To: Bob" without brackets gives "BOB".
TEST(GetToTest, Cases) {
  expectAll(GetTo, {
      {"display name and address", "To: Bob <bob@example.org>\r\n\r\n", "BOB@EXAMPLE.ORG"},
      {"address alone", "to:bob@example.org\r\n", "BOB@EXAMPLE.ORG"},
      {"Reply-To does not match", "Reply-To: r@x\r\nTo: t@x\r\n", "T@X"},
      {"only Reply-To", "Reply-To: r@x\r\n\r\n", ""},
      {"leading space does not match", " To: t@x\r\n", ""},
      {"folded header keeps the labelled line", "To:\r\n bob@example.org\r\n\r\n", ""},
      {"folded after a name", "To: Bob\r\n <bob@example.org>\r\n", "BOB"},
      {"every TO: removed", "To: to:a@b TO:\r\n", "A@B"},
  });
}

// The line comes back as it stands, label and spaces included, and a body line counts as much as a
// header line.
TEST(GetFullSubjectLineTest, Cases) {
  expectAll(GetFullSubjectLine, {
      {"line unchanged", "From: a\r\nSubject:  Hello World \r\n\r\n", "Subject:  Hello World "},
      {"any case", "SUBJECT: Hi\r\n", "SUBJECT: Hi"},
      {"no space needed", "subject:x\r\n", "subject:x"},
      {"first of two", "Subject: one\r\nSubject: two\r\n", "Subject: one"},
      {"in the body", "X: y\r\n\r\nSubject: inner\r\n", "Subject: inner"},
      {"last piece never examined", "X: y\r\nSubject: x", ""},
      {"none", "X: y\r\n\r\n", ""},
  });
}

// The label needs its space: "Date:Mon" is passed over and the next line matches, while "Date:"
// and "Date:\t" never match.
TEST(GetDateTest, Cases) {
  expectAll(GetDate, {
      {"value upper case", "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n", "MON, 1 JAN 2024 10:00:00 +0000"},
      {"space required", "Date:Mon\r\nDate: Tue\r\n", "TUE"},
      {"tab does not match", "Date:\tMon\r\n", ""},
      {"label alone does not match", "Date:\r\n", ""},
      {"label and space alone", "Date: \r\n", ""},
      {"every DATE:  removed and trimmed", "date:   x date: y  \r\n", "X Y"},
      {"none", "From: a\r\n\r\n", ""},
  });
}

// "first line empty" gives "" because the empty line then starts the text; lone CR and LF bytes
// stay inside the line they are in.
TEST(GetHeadersTest, Cases) {
  expectAll(GetHeaders, {
      {"two lines", "A: 1\r\nB: 2\r\n\r\nbody\r\n", "\nA: 1\nB: 2"},
      {"one line", "A: 1\r\n\r\n", "\nA: 1"},
      {"first line empty", "\r\nA: 1\r\n\r\n", ""},
      {"no empty line", "A: 1\r\nB: 2\r\n", ""},
      {"empty line is the last piece", "A: 1\r\n", ""},
      {"no CRLF", "A: 1\n\nbody", ""},
      {"lone CR and LF stay in lines", "A: 1\r\rB\n\r\n\r\n", "\nA: 1\r\rB\n"},
      {"folded lines stay separate", "To: a,\r\n b\r\n\r\n", "\nTo: a,\n b"},
      {"stops at the first empty line", "A\r\n\r\nB\r\n\r\n", "\nA"},
      {"CR before CRLF", "A\r\r\n\r\n", "\nA\r"},
      {"8-bit and NUL", "A: \xff\0\r\n\r\n"s, "\nA: \xff\0"s},
  });
}

// A last piece without CRLF is left out, even when it is the only text after the empty line; empty
// lines inside the body are kept.
TEST(GetBodyTest, Cases) {
  expectAll(GetBody, {
      {"one body line", "A: 1\r\nB: 2\r\n\r\nbody\r\n", "body\r\n"},
      {"last line without CRLF dropped", "A: 1\r\n\r\nline1\r\nline2", "line1\r\n"},
      {"empty lines in the body kept", "A\r\n\r\n\r\nx\r\n\r\n", "\r\nx\r\n\r\n"},
      {"first line empty", "\r\nbody\r\n", "body\r\n"},
      {"only an empty line", "\r\n", ""},
      {"no empty line", "A: 1\r\nB\r\n", ""},
      {"nothing after the empty line", "A\r\n\r\n", ""},
      {"unterminated piece after the empty line", "A\r\n\r\nx", ""},
      {"no CRLF", "A\n\nbody\n", ""},
      {"lone LF inside a line", "A\r\n\r\nx\ny\r\n", "x\ny\r\n"},
      {"8-bit and NUL", "A\r\n\r\n\x80\0\r\n"s, "\x80\0\r\n"s},
  });
}

// A text of more than 32768 lines keeps its whole body; the header scans
// find their lines anywhere.
TEST(LongMessageTest, AnyNumberOfLines) {
  // 40000 body lines, more than a signed 16-bit count can hold (32767), so a narrow line counter
  // would have overflowed.
  std::string message = "From: a@b\r\nSubject: s\r\n\r\n";
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "line " + std::to_string(i) + "\r\n";
  message += body;
  // The Date line comes after the body: GetDate has to scan into the body to find it, and with its
  // CRLF it is also the body's last line.
  message += "Date: late\r\n";
  EXPECT_EQ(GetBody(message), body + "Date: late\r\n");
  EXPECT_EQ(GetHeaders(message), "\nFrom: a@b\nSubject: s");
  EXPECT_EQ(GetFrom(message), "A@B");
  EXPECT_EQ(GetDate(message), "LATE");
}

// A throwing scan must give "" and leave exactly one log line holding the tag and the exception's
// text.
TEST(GuardedTest, FailureIsLoggedWithTagAndGivesEmpty) {
  std::vector<std::string> lines;
  // The sink captures `lines` by reference; it is reset before the checks so no later log write
  // reaches the vector after it is gone.
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string got =
      internal::guarded("OstrellaUtilOutlook.UtilityOE.getBody", []() -> std::string { throw std::runtime_error("Out of memory"); });
  setLogSink(nullptr);
  EXPECT_EQ(got, "");
  ASSERT_EQ(lines.size(), 1u);
  // Only the tag-and-text part of the logged line is checked, not whatever the logger writes
  // before it.
  EXPECT_NE(lines[0].find("|OstrellaUtilOutlook.UtilityOE.getBody | Out of memory\n"), std::string::npos) << lines[0];
}

// Finding nothing is not a failure: "no lines" has no CRLF, so GetFrom returns "" without throwing
// and nothing is logged.
TEST(GuardedTest, SuccessWritesNothing) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(GetBody("A\r\n\r\nb\r\n"), "b\r\n");
  EXPECT_EQ(GetFrom("no lines"), "");
  setLogSink(nullptr);
  EXPECT_TRUE(lines.empty());
}

// The scans written the plain way, line by line, as the rules read: the
// one-pass versions must agree with them on any text.
namespace reference {

// The same splitting as the one-pass code, but on copies, so it reads directly as the rules are
// stated.
std::vector<std::string> examinedLines(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    pieces.push_back(text.substr(start, end - start));
  }
  return pieces;  // the piece after the last CRLF is left out
}

// Stops at the first empty line; a loop that ends without one gives "". An empty first line
// returns the still-empty accumulator, matching GetHeaders.
std::string headers(const std::string& text) {
  std::string acc;
  for (const auto& line : examinedLines(text)) {
    if (line.empty()) return acc;
    acc += "\n" + line;
  }
  return "";
}

// Lines are collected only after the first empty line has been seen; any later empty lines are
// kept as bare CRLFs.
std::string body(const std::string& text) {
  std::string acc;
  bool inBody = false;
  for (const auto& line : examinedLines(text)) {
    if (inBody) acc += line + "\r\n";
    else if (line.empty()) inBody = true;
  }
  return acc;
}

// substr(0, 8) on a shorter line yields the whole line, which cannot equal "SUBJECT:", so short
// lines never match.
std::string subject(const std::string& text) {
  for (const auto& line : examinedLines(text)) {
    if (ascii::upper(line.substr(0, 8)) == "SUBJECT:") return line;
  }
  return "";
}

}  // namespace reference

TEST(ReferenceTest, OnePassScansAgreeWithLineByLine) {
  // CRLF appears twice so empty lines are frequent; lone CR and LF check that they do not split;
  // "\0"sv keeps the NUL as a real byte, where "\0" alone would give an empty view.
  const std::string_view pieces[] = {"\r\n", "\r\n", "\r", "\n", "Subject: x", "subject:", "From: a",
                                     "<", ">", " ", "b", "\0"sv};
  // A fixed seed makes every run build the same 20000 texts, so a failure can be reproduced.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // From 0 to 11 pieces, so the empty text is among the inputs.
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    SCOPED_TRACE(::testing::PrintToString(text));
    // ASSERT ends the test at the first disagreement, while the trace still shows the text that
    // caused it.
    ASSERT_EQ(GetHeaders(text), reference::headers(text));
    ASSERT_EQ(GetBody(text), reference::body(text));
    ASSERT_EQ(GetFullSubjectLine(text), reference::subject(text));
  }
}

}  // namespace
}  // namespace ostrella::oe
