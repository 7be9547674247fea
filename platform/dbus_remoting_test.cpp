// Values across the bus: an object server in this process on a private
// session bus, called through a remote object as another process would call
// it. (The engine server across processes is tested in tests/engine.)
#include "platform/dbus_remoting.h"

#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/remote_frame.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_env.h"

namespace ostrella::automation::dbus {
namespace {

using ::testing::EndsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;
using frame::Io;

constexpr const char* kProgId = "Test.BusValues";
// Short, so that tests of stalled frames need not wait long.
constexpr auto kFrameDeadline = 500ms;

// Echo returns its argument as it came; Reverse reverses a string in place
// (by reference), so a changed argument travels back; Fail fails with the
// code and text it is given; Block waits until `open` is set. `live` counts
// the objects that exist.
class BusValues : public Dispatch {
 public:
  static inline std::atomic<int> live{0};
  static inline std::mutex gate;
  static inline std::condition_variable opened;
  static inline bool open = false;
  static inline int blocked = 0;  // Block calls that have started
  static void setOpen(bool value) {
    {
      std::lock_guard lock(gate);
      open = value;
    }
    opened.notify_all();
  }
  BusValues() {
    ++live;
    addMember("Echo", {Param{}}, [](std::vector<Variant>& args) -> Result<Variant> { return args[0]; });
    // Its argument's text in a string of its own: a result that must
    // travel back whole.
    addMember("Copy", {Param{ParamType::kString}}, [](std::vector<Variant>& args) -> Result<Variant> {
      return Variant(std::string(args[0].asString()));
    });
    addMember("Reverse", {Param{ParamType::kString, true}}, [](std::vector<Variant>& args) -> Result<Variant> {
      std::string& text = args[0].mutableString();
      std::reverse(text.begin(), text.end());
      return Variant();
    });
    addMember("Block", {}, [](std::vector<Variant>&) -> Result<Variant> {
      std::unique_lock lock(gate);
      ++blocked;
      opened.notify_all();
      opened.wait(lock, [] { return open; });
      return Variant();
    });
    addMember("Fail", {Param{ParamType::kInt32}, Param{ParamType::kString}},
              [](std::vector<Variant>& args) -> Result<Variant> {
                return makeError(static_cast<Error::Code>(args[0].asInt32()), args[1].asString());
              });
  }
  ~BusValues() override { --live; }
};

// A private bus with an object server serving BusValues on a thread of its
// own; the test's end asks it to leave once the last object is gone.
class RemotingTest : public ::testing::Test {
 protected:
  RemotingTest() {
    std::filesystem::create_directories(dir_ / "services");
    registerClass(kProgId, "", []() -> Result<ObjectRef> { return ObjectRef(std::make_shared<BusValues>()); });
    ObjectServer::Options options;
    options.progIds = {kProgId};
    options.idleExit = 10min;  // never reached: the test's end asks it to leave
    options.frameDeadline = kFrameDeadline;
    auto server = ObjectServer::start(address_, std::move(options));
    EXPECT_TRUE(server) << server.error().message;
    if (server) server_ = std::move(*server);
    if (server_) serving_ = std::thread([this] { served_ = server_->run(); });
  }
  ~RemotingTest() override {
    if (server_) server_->requestExit();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_) << served_.error().message;
    unregisterClass(kProgId);
  }

  ObjectRef create() {
    auto object = createRemoteObject(address_, kProgId);
    EXPECT_TRUE(object) << object.error().message;
    return object ? *object : nullptr;
  }

  testing::TempDir dir_;
  testing::PrivateBus bus_{dir_ / "bus", dir_ / "services"};
  const ServiceAddress address_{"org.ostrella.Test.BusValues", "/org/ostrella/Test/BusValues"};
  std::unique_ptr<ObjectServer> server_;
  std::thread serving_;
  Status served_;
};

// A call's result, or its error's text as a string, for comparisons.
Variant valueOf(const Result<Variant>& r) { return r ? *r : Variant("error: " + r.error().message); }

std::string everyByte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

TEST_F(RemotingTest, EveryValueCrossesByteForByte) {
  auto object = create();
  ASSERT_TRUE(object);
  std::string large;
  while (large.size() < 64 * 1024) large += everyByte();
  const Variant cases[] = {
      Variant(),
      Variant(true),
      Variant(false),
      Variant(std::int16_t{-7}),
      Variant(std::int32_t{123456789}),
      Variant(""),
      Variant("plain ASCII\r\n"),
      Variant("\0"s),
      Variant("a\0b\0"s),
      Variant("\x80\xff"),
      Variant("\xC3\xA9"),  // UTF-8 input is bytes too
      Variant("\xC4\x80"),  // what NUL once travelled as: stays itself
      Variant(everyByte()),
      Variant(large),
      Variant(std::vector<std::string>{}),
      Variant(std::vector<std::string>{"", "a\0b"s, everyByte(), ""}),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(static_cast<int>(value.type()));
    std::vector<Variant> args{value};
    auto result = object->invoke("Echo", args);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, value);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], value);  // unchanged, by value
  }
}

TEST_F(RemotingTest, ByReferenceChangesTravelBack) {
  auto object = create();
  ASSERT_TRUE(object);
  std::string reversed = everyByte();
  std::reverse(reversed.begin(), reversed.end());
  std::vector<Variant> args{Variant(everyByte())};
  auto result = object->invoke("Reverse", args);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->isEmpty());
  EXPECT_EQ(args[0], Variant(reversed));
}

// Strings large enough to be written from where they are and to take over
// the buffer they arrive in cross whole both ways, among other values; a
// result that is the argument as passed in comes back as the caller's own
// text, which never travels back.
TEST_F(RemotingTest, LargeStringsCrossWholeAndAnEchoedOneIsTheCallersOwn) {
  auto object = create();
  ASSERT_TRUE(object);
  std::string large;
  while (large.size() < 3 * 1024 * 1024) large += everyByte();
  std::string reversed = large;
  std::reverse(reversed.begin(), reversed.end());
  for (const std::size_t size : {frame::kLargeBytes - 1, frame::kLargeBytes, large.size()}) {
    SCOPED_TRACE(size);
    const std::string text = large.substr(0, size);
    std::vector<Variant> args{Variant(text)};
    auto copied = object->invoke("Copy", args);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_TRUE(copied->asString() == text);
    EXPECT_NE(copied->sharedString(), args[0].sharedString());

    auto echoed = object->invoke("Echo", args);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(echoed->sharedString(), args[0].sharedString());
  }
  // A by-reference change of a large string, with small values around it.
  std::vector<Variant> args{Variant(large)};
  ASSERT_TRUE(object->invoke("Reverse", args));
  EXPECT_TRUE(args[0].asString() == reversed);
}

TEST_F(RemotingTest, NamesAreBytesAndErrorsKeepTheirCode) {
  auto object = create();
  ASSERT_TRUE(object);
  // An error quoting bytes a D-Bus string cannot hold still arrives, as
  // text: those bytes show as U+FFFD, UTF-8 stays as it is.
  struct {
    std::string member;
    std::optional<std::string> error;  // nullopt: the call succeeds
  } cases[] = {
      {"echo", std::nullopt},  // names compare without regard to case
      {"Echo\xff", "method: Echo\xEF\xBF\xBD"},
      {"Ec\0ho"s, "method: Ec\xEF\xBF\xBDho"},
      {"\xC3\xA9" "cho", "method: \xC3\xA9" "cho"},
      {"\xC0\xAF\xED\xA0\x80", "method: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    std::vector<Variant> args{Variant("x")};
    auto result = object->invoke(c.member, args);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, Variant("x"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, Error::Code::kNotFound);
      EXPECT_THAT(result.error().message, EndsWith(*c.error));
    }
  }
  for (const std::string& progId : {"Test.Missing"s, "Test.BusValues\xff"s, "Test.Bus\0Values"s}) {
    SCOPED_TRACE(progId);
    auto missing = createRemoteObject(address_, progId);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, Error::Code::kNotFound) << missing.error().message;
  }
}

TEST_F(RemotingTest, ErrorsKeepTheirCodeAndText) {
  auto object = create();
  ASSERT_TRUE(object);
  struct {
    Error::Code code;
    std::string text;
    std::string want;  // as it arrives: text for people, 8-bit bytes that are not UTF-8 as U+FFFD
  } cases[] = {
      {Error::Code::kFailed, "plain", "plain"},
      {Error::Code::kBusy, "busy \xC3\xA9", "busy \xC3\xA9"},
      {Error::Code::kTimeout, "t\xff\0x"s, "t\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {Error::Code::kInvalidArgument, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = object->call("Fail", {static_cast<std::int32_t>(c.code), c.text});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.want);
  }
  // An object cannot travel; the call fails before it is sent and the
  // object stays usable.
  auto local = std::make_shared<BusValues>();
  auto passed = object->call("Echo", {ObjectRef(local)});
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().code, Error::Code::kInvalidArgument);
  EXPECT_EQ(valueOf(object->call("Echo", {"still here"})), Variant("still here"));
}

TEST_F(RemotingTest, CallsOnSeveralObjectsStayApart) {
  auto a = create();
  auto b = create();
  ASSERT_TRUE(a && b);
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string text = "b" + std::to_string(i);
      EXPECT_EQ(valueOf(b->call("Echo", {text})), Variant(text));
    }
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(valueOf(a->call("Echo", {std::int32_t{i}})), Variant(std::int32_t{i}));
  other.join();
}

TEST_F(RemotingTest, AnObjectEndsWithItsLastReference) {
  const int before = BusValues::live;
  auto object = create();
  ASSERT_TRUE(object);
  EXPECT_EQ(BusValues::live, before + 1);
  object.reset();
  EXPECT_EQ(BusValues::live, before);  // ended by the time the reference is gone
}

// --- frames a client writes itself ------------------------------------------

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
std::string withLength(const std::string& payload) {
  return u32(static_cast<std::uint32_t>(payload.size())) + payload;
}

// A call to "Echo" with a string array announcing `count` empty strings, of
// which `present` follow.
std::string emptyStringsCall(std::uint32_t count, std::uint32_t present) {
  std::string p = u32(4) + "Echo" + u32(1) + static_cast<char>(Variant::Type::kStringArray) + u32(count);
  p.reserve(p.size() + 4 * std::size_t{present});
  for (std::uint32_t i = 0; i < present; ++i) p += u32(0);
  return p;
}

// Whether the peer closes `fd` within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::read(fd, buffer, sizeof buffer) <= 0) return true;
  }
}

using ostrella::testing::eventually;

// A client that starts a frame and never finishes it loses its object at
// the frame's deadline, and holds no memory for what it announced; other
// objects are served throughout.
TEST_F(RemotingTest, AFrameThatNeverEndsLosesOnlyItsObject) {
  auto witness = create();
  ASSERT_TRUE(witness);
  struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"a header announcing the largest frame, then nothing", u32(frame::kMaxFrame)},
      {"part of a call, then nothing", u32(100) + u32(4) + "Echo"},
      {"a header past the limit", u32(frame::kMaxFrame + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = BusValues::live;
    auto socket = internal::createObjectSocket(address_, kProgId);
    ASSERT_TRUE(socket) << socket.error().message;
    EXPECT_EQ(BusValues::live, before + 1);
    ASSERT_EQ(frame::writeFrame(socket->get(), c.sent), Io::kOk);
    EXPECT_TRUE(closedWithin(socket->get(), kFrameDeadline + 10s));
    EXPECT_TRUE(eventually([&] { return BusValues::live == before; }));
    EXPECT_EQ(valueOf(witness->call("Echo", {"still here"})), Variant("still here"));
  }
}

// Counts that the bytes cannot carry, and more elements than a frame may
// hold, are refused as malformed before they cost memory; the object goes
// on serving.
TEST_F(RemotingTest, MalformedCallsAreRefusedAndTheObjectServesOn) {
  auto socket = internal::createObjectSocket(address_, kProgId);
  ASSERT_TRUE(socket) << socket.error().message;
  const int fd = socket->get();
  struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"a billion empty strings in a few bytes", emptyStringsCall(1'000'000'000, 2)},
      {"more empty strings than a frame may hold", emptyStringsCall(frame::kMaxElements, frame::kMaxElements)},
      {"a billion arguments in a few bytes", u32(4) + "Echo" + u32(1'000'000'000) + u32(0)},
  };
  std::string payload;
  const frame::ReadDeadlines deadlines{std::nullopt, 30s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(frame::writeFrame(fd, withLength(c.payload)), Io::kOk);
    ASSERT_EQ(frame::readFrame(fd, payload, deadlines), Io::kOk);
    auto reply = frame::decodeReply(payload);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_FALSE(reply->result);
    EXPECT_EQ(reply->result.error().code, Error::Code::kInvalidArgument);
    EXPECT_EQ(reply->result.error().message, "malformed call");
  }
  // (Echo's result would come back as a reference to its argument.)
  ASSERT_EQ(frame::writeFrame(fd, *frame::encodeCall("Reverse", {Variant("fine")})), Io::kOk);
  ASSERT_EQ(frame::readFrame(fd, payload, deadlines), Io::kOk);
  auto reply = frame::decodeReply(payload);
  ASSERT_TRUE(reply && reply->result);
  ASSERT_EQ(reply->changed.size(), 1u);
  EXPECT_EQ(reply->changed[0].second, Variant("enif"));
}

// Stopping ends every object and joins its thread, waiting no longer than
// asked for a call in progress; the server's end is bounded that way.
TEST_F(RemotingTest, StopEndsObjectsWithinItsBound) {
  const int before = BusValues::live;
  auto idle = create();
  auto busy = create();
  ASSERT_TRUE(idle && busy);
  BusValues::setOpen(false);
  const int blockedBefore = [] {
    std::lock_guard lock(BusValues::gate);
    return BusValues::blocked;
  }();
  auto call = std::async(std::launch::async, [&] { return busy->call("Block"); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(BusValues::gate);
    return BusValues::blocked > blockedBefore;
  }));
  auto timedOut = server_->stop(100ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().code, Error::Code::kTimeout);
  // The idle object has ended already; its client finds out at its next call.
  EXPECT_TRUE(eventually([&] { return BusValues::live == before + 1; }));
  auto lost = idle->call("Echo", {"x"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, Error::Code::kUnavailable);
  BusValues::setOpen(true);
  EXPECT_TRUE(server_->stop(10s));
  EXPECT_EQ(BusValues::live, before);
  // The call in progress returned, but its object's socket was closed.
  auto ended = call.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, Error::Code::kUnavailable);
}

}  // namespace
}  // namespace ostrella::automation::dbus
