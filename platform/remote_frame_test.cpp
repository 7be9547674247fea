// The frame codec: values survive encoding, malformed or oversized payloads
// are refused before they cost memory, and the frame reader's buffer and
// time stay bounded by what the peer actually sends.
#include "platform/remote_frame.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/unique_fd.h"

namespace ostrella::automation::frame {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
std::string bytes(const std::string& b) { return u32(static_cast<std::uint32_t>(b.size())) + b; }
std::string tag(Variant::Type t) { return std::string(1, static_cast<char>(t)); }

// A call to "Echo" whose only argument is a string array of `count` empty
// strings, of which only `present` are in the bytes.
std::string emptyStringsCall(std::uint32_t count, std::uint32_t present) {
  std::string p = bytes("Echo") + u32(1) + tag(Variant::Type::kStringArray) + u32(count);
  p.reserve(p.size() + 4 * std::size_t{present});
  for (std::uint32_t i = 0; i < present; ++i) p += u32(0);
  return p;
}

std::string payloadOf(const Result<std::string>& frame) { return frame->substr(4); }

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
  void send(const std::string& data) const { ASSERT_EQ(writeFrame(theirs.get(), data), Io::kOk); }
  UniqueFd ours, theirs;
};

TEST(RemoteFrameTest, CallsAndRepliesRoundTrip) {
  const std::vector<Variant> args{Variant(),          Variant(true),   Variant(std::int16_t{-7}),
                                  Variant(-123456789), Variant("a\0\xff"s),
                                  Variant(std::vector<std::string>{"", "x\0y"s})};
  auto call = encodeCall("Me\0mber"s, args);
  ASSERT_TRUE(call) << call.error().message;
  auto decoded = decodeCall(payloadOf(call));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->member, "Me\0mber"s);
  EXPECT_EQ(decoded->args, args);

  auto reply = encodeReply(Reply{Variant("result"), {{3, Variant("changed")}}, {}});
  ASSERT_TRUE(reply);
  auto back = decodeReply(payloadOf(reply));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->result);
  EXPECT_EQ(*back->result, Variant("result"));
  ASSERT_EQ(back->changed.size(), 1u);
  EXPECT_EQ(back->changed[0].first, 3u);
  EXPECT_EQ(back->changed[0].second, Variant("changed"));

  auto error = decodeReply(payloadOf(encodeReply(Reply{makeError(Error::Code::kBusy, "busy"), {}, {}})));
  ASSERT_TRUE(error);
  ASSERT_FALSE(error->result);
  EXPECT_EQ(error->result.error().code, Error::Code::kBusy);
  EXPECT_EQ(error->result.error().message, "busy");
}

TEST(RemoteFrameTest, MalformedPayloadsAreRefused) {
  const std::string echo = bytes("Echo");
  struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"truncated member", u32(10) + "Ech"},
      {"a billion empty strings in a few bytes", emptyStringsCall(1'000'000'000, 2)},
      {"a billion arguments in a few bytes", echo + u32(1'000'000'000) + tag(Variant::Type::kEmpty)},
      {"more empty strings than a frame may hold", emptyStringsCall(kMaxElements, kMaxElements)},
      {"unknown tag", echo + u32(1) + "\x09"},
      {"an object", echo + u32(1) + tag(Variant::Type::kObject)},
      {"trailing bytes", echo + u32(0) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = decodeCall(c.payload);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().code, Error::Code::kInvalidArgument);
    EXPECT_EQ(call.error().message, "malformed call");
  }
  // The budget counts the argument too: one array of all but one element
  // still fits.
  auto fits = decodeCall(emptyStringsCall(kMaxElements - 1, kMaxElements - 1));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->args[0].asStringArray().size(), kMaxElements - 1);
}

TEST(RemoteFrameTest, MalformedRepliesAreRefused) {
  struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", "\x02"},
      {"error without text", "\x01\x02"},
      {"a billion changes in a few bytes", "\x00"s + tag(Variant::Type::kEmpty) + u32(1'000'000'000) + u32(0)},
      {"trailing bytes", "\x00"s + tag(Variant::Type::kEmpty) + u32(0) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = decodeReply(c.payload);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "malformed reply");
  }
  // An error code this side does not know still arrives, as a failure.
  auto unknown = decodeReply("\x01\x63"s + bytes("later"));
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(unknown->result);
  EXPECT_EQ(unknown->result.error().code, Error::Code::kFailed);
  EXPECT_EQ(unknown->result.error().message, "later");
}

TEST(RemoteFrameTest, WhatCannotBeReadIsNotWritten) {
  auto tooMany = encodeCall("Echo", {Variant(std::vector<std::string>(kMaxElements))});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().code, Error::Code::kInvalidArgument);
  auto object = encodeCall("Echo", {Variant(ObjectRef())});
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().code, Error::Code::kInvalidArgument);
}

// A header announcing the largest frame, then a little and then nothing:
// the reader holds room for what came, not for the announcement, and gives
// up at the frame's deadline.
TEST(RemoteFrameTest, AStalledFrameCostsWhatArrivedAndEndsAtItsDeadline) {
  SocketPair pair;
  pair.send(u32(kMaxFrame) + std::string(1000, 'x'));
  std::string payload;
  const auto start = Clock::now();
  EXPECT_EQ(readFrame(pair.ours.get(), payload, {std::nullopt, 200ms}), Io::kTimedOut);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(payload.capacity(), 1024u * 1024);
}

TEST(RemoteFrameTest, ReadOutcomes) {
  struct {
    const char* name;
    std::string sent;
    bool hangUp;
    Io want;
  } cases[] = {
      {"nothing, no deadline passed yet", "", false, Io::kTimedOut},  // the first-byte deadline
      {"end of file before a frame", "", true, Io::kClosed},
      {"end of file inside a header", "\x05\x00", true, Io::kClosed},
      {"end of file inside a payload", u32(5) + "abc", true, Io::kClosed},
      {"a header past the limit", u32(kMaxFrame + 1), false, Io::kTooLarge},
      {"a whole frame", u32(3) + "abc", false, Io::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    if (!c.sent.empty()) pair.send(c.sent);
    if (c.hangUp) pair.theirs.reset();
    std::string payload;
    EXPECT_EQ(readFrame(pair.ours.get(), payload, {Clock::now() + 100ms, 100ms}), c.want);
    if (c.want == Io::kOk) {
      EXPECT_EQ(payload, "abc");
    }
  }
}

// A frame far larger than the socket's buffer arrives whole while the room
// grows.
TEST(RemoteFrameTest, ALargeFrameArrivesWhole) {
  SocketPair pair;
  std::string large(8 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  const std::string sent = u32(static_cast<std::uint32_t>(large.size())) + large;
  std::jthread writer([&] { EXPECT_EQ(writeFrame(pair.theirs.get(), sent), Io::kOk); });
  std::string payload;
  EXPECT_EQ(readFrame(pair.ours.get(), payload, {std::nullopt, 30s}), Io::kOk);
  writer.join();
  EXPECT_TRUE(payload == large);
}

// A payload read into again holds the next frame exactly, however much
// room the one before left in it, and nothing of the frame after.
TEST(RemoteFrameTest, AReusedPayloadHoldsJustTheNextFrame) {
  SocketPair pair;
  const std::string large(100 * 1024, 'L');
  pair.send(u32(static_cast<std::uint32_t>(large.size())) + large);
  std::string payload;
  ASSERT_EQ(readFrame(pair.ours.get(), payload, {std::nullopt, 30s}), Io::kOk);
  EXPECT_TRUE(payload == large);
  pair.send(u32(3) + "abc" + u32(0) + u32(5) + "hello");
  for (const std::string want : {"abc", "", "hello"}) {
    ASSERT_EQ(readFrame(pair.ours.get(), payload, {std::nullopt, 30s}), Io::kOk);
    EXPECT_EQ(payload, want);
  }
}

// A call read with its first argument apart decodes to the call sent,
// whatever its arguments, into buffers used again call after call.
TEST(RemoteFrameTest, ACallReadWithItsMessageApartIsTheCallSent) {
  const std::string message(300 * 1024 + 5, 'm'), other(100 * 1024, 'o');
  struct {
    const char* name;
    std::string member;
    std::vector<Variant> args;
    bool apart;
  } cases[] = {
      {"a message, then more", "checkForSpam", {Variant(message), Variant(true), Variant(other), Variant("x")}, true},
      {"a message alone", "checkForSpam", {Variant(message)}, true},
      {"a small first argument", "cleanse", {Variant("small"), Variant(message)}, false},
      {"no arguments", "Terminate", {}, false},
      {"a first argument that is no string", "Count", {Variant(std::int32_t{7}), Variant(message)}, false},
      {"a long member name", std::string(2000, 'n'), {Variant(message)}, false},
      {"the message again, shorter", "checkForSpam", {Variant(other)}, true},
  };
  SocketPair pair;
  std::string payload, first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = encodeCallFrame(c.member, c.args);
    ASSERT_TRUE(frame);
    std::jthread writer([&] { EXPECT_EQ(writeFrame(pair.theirs.get(), *frame), Io::kOk); });
    bool apart = !c.apart;
    ASSERT_EQ(readCallFrame(pair.ours.get(), payload, first, apart, {std::nullopt, 30s}), Io::kOk);
    writer.join();
    EXPECT_EQ(apart, c.apart);
    auto call = apart ? decodeCall(std::move(payload), std::move(first)) : decodeCall(std::move(payload));
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->member, c.member);
    EXPECT_TRUE(call->args == c.args);
    // Given back, as the object's thread does.
    if (apart) first = call->args[0].takeString();
  }
}

// A frame whose head promises a message the frame cannot hold is read as
// an ordinary frame (and found malformed when decoded).
TEST(RemoteFrameTest, AHeadThatPromisesTooMuchIsReadAsAFrame) {
  SocketPair pair;
  const std::string lying = bytes("checkForSpam") + u32(1) + tag(Variant::Type::kString) + u32(1 << 20) + "short";
  pair.send(u32(static_cast<std::uint32_t>(lying.size())) + lying);
  std::string payload, first;
  bool apart = true;
  ASSERT_EQ(readCallFrame(pair.ours.get(), payload, first, apart, {std::nullopt, 30s}), Io::kOk);
  EXPECT_FALSE(apart);
  EXPECT_EQ(payload, lying);
  EXPECT_FALSE(decodeCall(std::move(payload)));
}

}  // namespace
}  // namespace ostrella::automation::frame
