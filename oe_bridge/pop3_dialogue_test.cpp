// Following the dialogue: answer kinds, message framing at every split,
// stuffing, and which messages the engine sees.
#include "oe_bridge/pop3_dialogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

using namespace std::string_literals;

namespace ostrella::oe {
namespace {

// Runs a whole server stream through a dialogue in pieces of `step` bytes;
// returns what the client would get, with each examined message replaced
// by "<judged:TEXT>" so a test sees exactly what went to the engine.
std::string runThrough(Pop3Dialogue& d, std::string_view server, std::size_t step, int* judged = nullptr) {
  std::string out;
  for (std::size_t pos = 0; pos < server.size(); pos += step) {
    d.serverBytes(server.substr(pos, step));
    for (auto e = d.next(); e.type != Pop3Dialogue::Event::Type::kNeedMore; e = d.next()) {
      if (e.type == Pop3Dialogue::Event::Type::kMessage) {
        out += "<judged:" + unstuffMessage(e.bytes) + ">";
        if (judged) ++*judged;
      } else {
        out.append(e.bytes);
      }
    }
  }
  return out;
}

TEST(AnswerKindTest, FollowsTheCommandAndItsArgument) {
  struct {
    std::string_view line;
    AnswerKind want;
  } cases[] = {
      {"RETR 1", AnswerKind::kMessage}, {"retr 1\r", AnswerKind::kMessage}, {"TOP 1 0", AnswerKind::kMessage},
      {"LIST", AnswerKind::kMultiLine},  {"LIST\r", AnswerKind::kMultiLine}, {"list 3", AnswerKind::kSingleLine},
      {"LIST ", AnswerKind::kMultiLine}, {"UIDL", AnswerKind::kMultiLine},   {"UIDL 2", AnswerKind::kSingleLine},
      {"CAPA", AnswerKind::kCapa},  {"AUTH", AnswerKind::kMultiLine},   {"AUTH PLAIN", AnswerKind::kSasl},
      {"STLS", AnswerKind::kStls},       {"STAT", AnswerKind::kSingleLine},  {"RETRX 1", AnswerKind::kSingleLine},
      {"", AnswerKind::kSingleLine},     {"PASS a b", AnswerKind::kSingleLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(answerKindOf(c.line), c.want);
  }
}

TEST(StuffingTest, UnstuffAndStuffAreInverse) {
  struct {
    std::string_view wire, text;
  } cases[] = {
      {".\r\n", ""},
      {"a\r\n.\r\n", "a\r\n"},
      {"..\r\n.\r\n", ".\r\n"},
      {"...x\r\n..y\r\n.\r\n", "..x\r\n.y\r\n"},
      {"a\n.b\r\n.\r\n", "a\n.b\r\n"},  // a bare LF is no line end
      {"\r\n\r\n.\r\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(unstuffMessage(c.wire), c.text);
    EXPECT_EQ(stuffMessage(c.text), c.wire);
    EXPECT_TRUE(equalsUnstuffed(c.text, c.wire));
    EXPECT_FALSE(equalsUnstuffed(std::string(c.text) + "x", c.wire));
    if (!c.text.empty()) {
      EXPECT_FALSE(equalsUnstuffed(c.text.substr(1), c.wire));
    }
  }
  EXPECT_EQ(stuffMessage("no line end"), "no line end\r\n.\r\n");
  EXPECT_EQ(stuffMessage(".a\r\nb"), "..a\r\nb\r\n.\r\n");
}

// Unstuffing in the message's own buffer gives what unstuffMessage gives,
// and putting the dots back gives the server's bytes exactly, also where a
// server did not stuff a line it should have; a tag inserted by the engine
// keeps the server's stuffing around it.
TEST(StuffingTest, InPlaceUnstuffingComesBackToTheServersBytes) {
  struct {
    std::string_view name;
    std::string wire;
  } cases[] = {
      {"empty message", ".\r\n"},
      {"one line", "a\r\n.\r\n"},
      {"a line that is one dot", "..\r\n.\r\n"},
      {"lines starting with dots", "...x\r\n..y\r\nz\r\n..\r\n.\r\n"},
      {"first line stuffed", "..a\r\nSubject: s\r\n\r\nb\r\n.\r\n"},
      {"a bare LF before a dot is no line end", "a\n.b\r\n.\r\n"},
      {"a bare CR before a dot neither", "a\r.b\r\n.\r\n"},
      {"a line the server did not stuff", "Subject: s\r\n\r\n.x\r\ny\r\n.\r\n"},
      {"dots inside lines", "a.b\r\n...\r\n.a.\r\n.\r\n"},
      {"empty lines", "\r\n\r\n.\r\n"},
      {"NUL and 8-bit bytes", "Subject: \x80\r\n\r\n..\0\xff\r\n.\r\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.wire;
    const Stuffing taken = unstuffInPlace(buffer);
    EXPECT_EQ(buffer, unstuffMessage(c.wire));
    const std::string text = buffer;
    restuffInPlace(buffer, taken);
    EXPECT_EQ(buffer, c.wire);

    std::string stuffed = text;
    stuffInPlace(stuffed);
    EXPECT_EQ(stuffed, stuffMessage(text));

    // The tag after the subject line (or a subject line where the header
    // ends): the server's bytes with just that inserted.
    const std::string tag = "[Ostrella]";
    const auto subject = text.find("Subject: s");
    const std::size_t at = subject != std::string::npos ? text.find("\r\n", subject) : text.find("\r\n");
    if (at == std::string::npos) continue;
    std::string changed = text;
    changed.insert(at, tag);
    const std::string judged = changed;
    ASSERT_TRUE(restuffChanged(changed, text, taken));
    const auto dotsBefore = std::count_if(taken.dots.begin(), taken.dots.end(), [&](std::size_t d) { return d < at; });
    std::string want = c.wire;
    want.insert(at + static_cast<std::size_t>(dotsBefore), tag);
    EXPECT_EQ(changed, want);
    EXPECT_EQ(unstuffMessage(changed), judged);
  }

  // Changes of another shape are left to stuffInPlace.
  struct {
    std::string_view name;
    std::string text, changed;
  } others[] = {
      {"shorter", "ab\r\n", "a\r\n"},
      {"two insertions", "ab\r\ncd\r\n", "aXb\r\ncXd\r\n"},
      {"a new line starting with a dot", "a\r\nb\r\n", "a\r\n.x\r\nb\r\n"},
      {"no line end at the end", "a\r\n", "a\r\nb"},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    std::string wire = stuffMessage(o.text);
    const Stuffing taken = unstuffInPlace(wire);
    std::string changed = o.changed;
    EXPECT_FALSE(restuffChanged(changed, o.text, taken));
    EXPECT_EQ(changed, o.changed);
  }
}

// A repeatable stream of small numbers (the same from the same seed on
// every machine, unlike the standard distributions).
class RandomSource {
 public:
  explicit RandomSource(std::uint32_t seed) : seed_(seed) {}
  std::uint32_t operator()() {
    seed_ = seed_ * 1103515245u + 12345u;
    return (seed_ >> 16) & 0x7fff;
  }

 private:
  std::uint32_t seed_;
};

// Wires of dots, CRs, LFs and letters from a fixed seed: the in-place
// functions agree with the copying ones, putting the dots back gives the
// wire exactly, and a change restuffChanged accepts unstuffs to itself.
TEST(StuffingTest, InPlaceStuffingAgreesWithTheCopyingFunctionsOnRandomWires) {
  RandomSource next(12345);
  constexpr std::string_view kAlphabet = "..\r\n\r\naX";
  for (int round = 0; round < 20000; ++round) {
    std::string wire;
    const std::size_t length = next() % 24;
    for (std::size_t i = 0; i < length; ++i) wire.push_back(kAlphabet[next() % kAlphabet.size()]);
    wire += next() % 2 ? "\r\n.\r\n" : "";
    SCOPED_TRACE(::testing::PrintToString(wire));
    std::string buffer = wire;
    const Stuffing taken = unstuffInPlace(buffer);
    ASSERT_EQ(buffer, unstuffMessage(wire));
    const std::string text = buffer;
    restuffInPlace(buffer, taken);
    ASSERT_EQ(buffer, wire);
    std::string stuffed = text;
    stuffInPlace(stuffed);
    ASSERT_EQ(stuffed, stuffMessage(text));

    std::string changed = text;
    changed.insert(next() % (text.size() + 1), std::string(kAlphabet.substr(next() % 4, next() % 4)));
    const std::string judged = changed;
    if (restuffChanged(changed, text, taken)) {
      ASSERT_EQ(unstuffMessage(changed), judged);
      ASSERT_TRUE(changed.ends_with(taken.end));
    } else {
      ASSERT_EQ(changed, judged);
    }
  }
}

// The dot lines the dialogue notes while it collects a message, however the
// server's bytes are split, are the ones unstuffInPlace would look for.
TEST(StuffingTest, DotLinesNotedWhileCollectingAreTheOnesAScanFinds) {
  RandomSource next(777);
  constexpr std::string_view kAlphabet = "...\r\n\r\naX";
  int tested = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string body = next() % 3 ? "" : ".";
    const std::size_t length = next() % 40;
    for (std::size_t i = 0; i < length; ++i) body.push_back(kAlphabet[next() % kAlphabet.size()]);
    std::string wire = body + (body.empty() || body.ends_with("\r\n") ? ".\r\n" : "\r\n.\r\n");
    // A whole message has no end line before its own.
    if (wire.starts_with(".\r\n") ? wire.size() != 3 : wire.find("\r\n.\r\n") + 5 != wire.size()) continue;
    ++tested;
    const std::string server = "+OK\r\n" + wire + "+OK\r\n";
    const std::size_t step = 1 + next() % 9;
    SCOPED_TRACE(::testing::PrintToString(wire) + " in pieces of " + std::to_string(step));
    Pop3Dialogue d;
    d.expect(AnswerKind::kMessage);
    d.expect(AnswerKind::kSingleLine);
    int messages = 0;
    for (std::size_t pos = 0; pos < server.size(); pos += step) {
      d.serverBytes(std::string_view(server).substr(pos, step));
      for (auto e = d.next(); e.type != Pop3Dialogue::Event::Type::kNeedMore; e = d.next()) {
        if (e.type != Pop3Dialogue::Event::Type::kMessage) continue;
        ++messages;
        ASSERT_EQ(e.bytes, wire);
        std::string scanned = wire, listed = wire;
        const Stuffing byScan = unstuffInPlace(scanned);
        const Stuffing byList = unstuffInPlace(listed, d.takeMessageDots());
        ASSERT_EQ(listed, scanned);
        ASSERT_EQ(byList.dots, byScan.dots);
        ASSERT_EQ(byList.end, byScan.end);
      }
    }
    ASSERT_EQ(messages, 1);
  }
  EXPECT_GT(tested, 1000);
}

TEST(QualifiesTest, EveryWholeMessageWhateverItsHeaderHolds) {
  struct {
    std::string_view wire;
    bool want;
  } cases[] = {
      {"Subject: x\r\n\r\nbody\r\n.\r\n", true},
      {"From: a\r\nSUBJECT: x\r\n\r\n.\r\n", true},
      {"From: a\r\nsubject: x\r\n\r\n.\r\n", true},
      {"From: a\r\nSubJect: x\r\n\r\n.\r\n", true},
      {"From: a\r\nSubject : x\r\n\r\n.\r\n", true},
      {"From: a\r\nSubject\t: x\r\n\r\n.\r\n", true},
      {"From: a\r\nX-Subject: x\r\n\r\n.\r\n", true},     // no subject field: judged too
      {"From: a\r\n\r\nSubject: forwarded\r\n.\r\n", true},
      {"Subject: x\r\n.\r\n", true},  // header without body
      {".\r\n", true},                  // an empty message
      {std::string_view("Subject: x\r\n\r\nNUL\0\r\n.\r\n", 23), true},
      {std::string_view("Sub\0ject: x\r\n\r\n.\r\n", 18), true},
      {"Subject: x\r\n\r\nhalf a mess", false},  // not a whole message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(qualifiesForExamination(c.wire), c.want);
  }
}

TEST(Pop3DialogueTest, FramesAnswersWhereverTheServerSplitsThem) {
  const std::string client = "PASS x\r\nSTAT\r\nLIST\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nTOP 1 0\r\nRETR 9\r\nQUIT\r\n";
  const std::string server =
      "+OK\r\n"                                        // user line
      "+OK Logged in.\r\n"                             // PASS
      "+OK 3 90\r\n"                                   // STAT
      "+OK\r\n1 30\r\n.\r\n"                           // LIST, whose "." must not end anything else
      "+OK 30 octets\r\nSubject: hi\r\n\r\n..dot\r\n.\r\n"  // RETR 1: judged
      "+OK\r\nFrom: a\r\n\r\nSubject: fwd\r\n.\r\n"    // RETR 2: no subject field, judged too
      "+OK\r\nsubject : nul\r\n\r\n\0\r\n.\r\n"s      // RETR 3: any spelling, NUL or not, judged
      "+OK\r\nSubject: hi\r\n\r\n.\r\n"                // TOP: judged
      "-ERR no such message\r\n"                       // RETR 9
      "+OK bye\r\n";
  const std::string want =
      "+OK\r\n+OK Logged in.\r\n+OK 3 90\r\n+OK\r\n1 30\r\n.\r\n"
      "+OK 30 octets\r\n<judged:Subject: hi\r\n\r\n.dot\r\n>"
      "+OK\r\n<judged:From: a\r\n\r\nSubject: fwd\r\n>"
      "+OK\r\n<judged:subject : nul\r\n\r\n\0\r\n>"s
      "+OK\r\n<judged:Subject: hi\r\n\r\n>"
      "-ERR no such message\r\n+OK bye\r\n";
  for (std::size_t step = 1; step <= server.size(); ++step) {
    SCOPED_TRACE(step);
    Pop3Dialogue d;
    d.expect(AnswerKind::kSingleLine);
    d.clientBytes(client);
    int judged = 0;
    ASSERT_EQ(runThrough(d, server, step, &judged), want);
    EXPECT_EQ(judged, 4);  // once each, however the pieces fell
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(Pop3DialogueTest, TheServersCapabilitiesLoseWhatCannotPassTheProxy) {
  // After the proxy's USER line: TLS with the real server would hide every
  // message, and AUTH is not allowed any more. RESP-CODES is there once:
  // the proxy codes a refused login itself.
  const std::string client = "CAPA\r\nCAPA\r\nNOOP\r\n";
  struct {
    std::string server, want;
  } cases[] = {
      {"+OK Capability list follows\r\nTOP\r\nSTLS\r\nUSER\r\nSASL PLAIN LOGIN\r\nstls\r\nPIPELINING\r\n"
       "STLSX\r\n.\r\n-ERR not now\r\n+OK\r\n",
       "+OK Capability list follows\r\nTOP\r\nUSER\r\nPIPELINING\r\nSTLSX\r\nRESP-CODES\r\n.\r\n-ERR not now\r\n"
       "+OK\r\n"},
      {"+OK\r\nresp-codes\r\nSTLS\r\nUSER\r\n.\r\n-ERR not now\r\n+OK\r\n",
       "+OK\r\nresp-codes\r\nUSER\r\n.\r\n-ERR not now\r\n+OK\r\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t step = 1; step <= c.server.size(); ++step) {
      SCOPED_TRACE(std::to_string(step) + ": " + c.server);
      Pop3Dialogue d;
      d.clientBytes(client);
      ASSERT_EQ(runThrough(d, c.server, step), c.want);
      EXPECT_EQ(d.pending(), 0u);
    }
  }
}

TEST(Pop3DialogueTest, ClientCommandsSplitAnywhereAreCountedOnce) {
  const std::string client = "RETR 1\r\nLIST\r\nAUTH PLAIN\r\ndGVzdA==\r\nNOOP\r\n";
  for (std::size_t step = 1; step <= client.size(); ++step) {
    SCOPED_TRACE(step);
    Pop3Dialogue d;
    for (std::size_t pos = 0; pos < client.size(); pos += step) d.clientBytes(std::string_view(client).substr(pos, step));
    // The SASL response line asks for nothing; NOOP is not taken for a
    // command until the exchange ends, as the server sees it too.
    EXPECT_EQ(d.pending(), 3u);
  }
}

TEST(Pop3DialogueTest, SaslChallengesAndStlsAreFollowed) {
  Pop3Dialogue d;
  d.clientBytes("AUTH PLAIN\r\n");
  d.clientBytes("AGFsaWNlAHNlY3JldA==\r\n");
  EXPECT_EQ(runThrough(d, "+ \r\n+OK Logged in.\r\n", 3), "+ \r\n+OK Logged in.\r\n");
  d.clientBytes("RETR 1\r\n");
  EXPECT_EQ(runThrough(d, "+OK\r\nSubject: a\r\n\r\n.\r\n", 5), "+OK\r\n<judged:Subject: a\r\n\r\n>");

  Pop3Dialogue tls;
  tls.clientBytes("STLS\r\n");
  tls.clientBytes("\x16\x03\x01 binary handshake RETR 1\r\n");
  EXPECT_EQ(runThrough(tls, "+OK Begin TLS\r\n\x16\x03\x03 binary\r\n.\r\n", 4),
            "+OK Begin TLS\r\n\x16\x03\x03 binary\r\n.\r\n");
  EXPECT_TRUE(tls.opaque());
}

TEST(Pop3DialogueTest, LargeMessagesStreamUnexamined) {
  DialogueLimits limits;
  limits.examineLimit = 1000;
  const std::string body = "Subject: big\r\n\r\n" + std::string(3000, 'x') + "\r\n.\r\n";
  Pop3Dialogue d(limits);
  d.clientBytes("RETR 1\r\nRETR 1\r\n");
  int judged = 0;
  const std::string server = "+OK\r\n" + body + "+OK\r\n" + body;
  EXPECT_EQ(runThrough(d, server, 700, &judged), server);
  EXPECT_EQ(judged, 0);
  EXPECT_EQ(d.pending(), 0u);
}

TEST(Pop3DialogueTest, AnOverlongStatusLineEndsParsingButNotTheRelay) {
  DialogueLimits limits;
  limits.statusLineLimit = 100;
  Pop3Dialogue d(limits);
  d.clientBytes("RETR 1\r\n");
  const std::string server = "+OK " + std::string(500, 's') + "\r\nSubject: x\r\n\r\n.\r\n";
  EXPECT_EQ(runThrough(d, server, 64), server);
  EXPECT_TRUE(d.opaque());
}

}  // namespace
}  // namespace ostrella::oe
