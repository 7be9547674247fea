// The frames that carry automation calls between processes, on a stream
// socket of their own per object: encoding and decoding of calls and
// replies, and reading and writing frames with limits and deadlines.
//
// A frame is a 32-bit length and that many bytes; all numbers are
// little-endian.
//   call:  member (bytes), u32 argument count, the arguments
//   reply: u8 0, the result, u32 changed count, (u32 index, value) each
//          (only the arguments the member changed, its by-reference ones,
//          come back: a 10 KB message sent back unchanged would double
//          every check's traffic); a result that is an argument's own text,
//          as passed in, is the tag 0xFE and the u32 index of the argument
//          (a message the engine lets pass does not travel back)
//      or: u8 1, u8 error code, message (bytes)
// Bytes are a u32 length and the bytes as they are (NUL and 8-bit bytes
// included). A value is a u8 tag (the Variant type) and then: nothing
// (empty), u8 (bool), i16, i32, bytes (string), u32 count and bytes each
// (string array); objects do not cross processes.
//
// The bytes come from another process, so nothing in them is trusted: a
// frame costs memory only as its bytes arrive, each count must fit in the
// bytes that follow it, and a frame holds at most kMaxElements values and
// array items (an empty string is 4 bytes on the wire but 32 in memory).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation.h"

namespace ostrella::automation::frame {

// Anything larger is not a call of ours: the peer is broken or hostile.
inline constexpr std::uint32_t kMaxFrame = 256u * 1024 * 1024;
// Values and string array items in one frame, together.
inline constexpr std::uint32_t kMaxElements = 1u << 20;

struct Call {
  std::string member;
  std::vector<Variant> args;
};

// A call's outcome: its result and the arguments it changed (by index), or
// its error. When `resultIsArgument` is set, the result is that argument as
// the caller passed it (and `result` is empty on the wire).
struct Reply {
  Result<Variant> result = Variant();
  std::vector<std::pair<std::uint32_t, Variant>> changed;
  std::optional<std::uint32_t> resultIsArgument;
};

// A frame ready to be written: its own bytes (length included), with each
// large string left where it is and written from there.
struct Frame {
  std::string own;
  // Where in `own` each large string goes, in order, and its bytes (which
  // must stay alive until the frame is written).
  std::vector<std::pair<std::size_t, std::string_view>> large;
  // All of the frame in one string (tests).
  std::string flat() const;
};

// Strings from this size on are not copied into a frame, and a decoded one
// takes over the payload's buffer rather than copying out of it.
inline constexpr std::size_t kLargeBytes = 64 * 1024;

// The frame of a call. Fails with kInvalidArgument for an object argument
// or when the frame would pass a limit.
Result<Frame> encodeCallFrame(std::string_view member, const std::vector<Variant>& args);
// The same as one string (length included).
Result<std::string> encodeCall(std::string_view member, const std::vector<Variant>& args);
// The call a frame's payload holds; kInvalidArgument when it is malformed.
// Given the payload to keep, a large string moves out of it instead of
// being copied (the payload is then left unspecified).
Result<Call> decodeCall(std::string_view payload);
Result<Call> decodeCall(std::string&& payload);
// The call read by readCallFrame with its first argument apart: `payload`
// holds the frame without that argument's bytes, which are `first`; the
// argument takes `first` over as it is.
Result<Call> decodeCall(std::string&& payload, std::string&& first);

// The frame of a reply. Fails with kInvalidArgument for an object value or
// when the frame would pass a limit; an error reply always encodes.
Result<Frame> encodeReplyFrame(const Reply& reply);
Result<std::string> encodeReply(const Reply& reply);
// The reply a frame's payload holds; kInvalidArgument when it is malformed.
// An error code this side does not know arrives as kFailed.
Result<Reply> decodeReply(std::string_view payload);
Result<Reply> decodeReply(std::string&& payload);

// --- frames on a socket -----------------------------------------------------

enum class Io {
  kOk,
  kClosed,    // end of file, or the peer reset the connection
  kTimedOut,  // a deadline passed
  kTooLarge,  // the header announced more than kMaxFrame
  kFailed,    // any other error; errno tells
};

struct ReadDeadlines {
  // Until when to wait for a frame's first byte; none: for as long as it
  // takes (an object may sit idle between calls).
  std::optional<std::chrono::steady_clock::time_point> firstByte;
  // From a frame's first byte to its last: a peer that starts a frame must
  // finish it.
  std::chrono::milliseconds rest = std::chrono::seconds(30);
};

// Writes all of `frame` to the stream socket `fd`; a peer that went away is
// kClosed, never a signal.
Io writeFrame(int fd, std::string_view frame);
Io writeFrame(int fd, const Frame& frame);

// Reads one frame from `fd` and leaves its payload in `payload`. The buffer
// grows with the bytes that arrive (to at most eight times what arrived),
// not with what the header announces; room `payload` already has is used
// again as it is (written over, not cleared first).
// After anything but kOk the stream is out of step: the caller drops it.
Io readFrame(int fd, std::string& payload, const ReadDeadlines& deadlines);
// readFrame for a call frame: when the call's first argument is a string of
// kLargeBytes or more (a message), its bytes go straight into `first`, whose
// room is used again the same way, and `firstApart` is set; `payload` holds
// the rest of the frame, for decodeCall(payload, first). The message then
// lands where the call hands it over, instead of being moved to the front
// of the payload's buffer.
Io readCallFrame(int fd, std::string& payload, std::string& first, bool& firstApart, const ReadDeadlines& deadlines);

}  // namespace ostrella::automation::frame
