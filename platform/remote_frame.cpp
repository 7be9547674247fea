// The frame codec of automation calls between processes.
#include "platform/remote_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <vector>

namespace ostrella::automation::frame {

namespace {

using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

Error malformed(std::string_view what) {
  return makeError(Error::Code::kInvalidArgument, "malformed " + std::string(what));
}

Error tooLarge() { return makeError(Error::Code::kInvalidArgument, "a call's values are too large"); }

// The smallest encodings, which bound how many items a count may announce.
constexpr std::size_t kMinValue = 1;         // the tag of an empty value
constexpr std::size_t kMinBytes = 4;         // the length of empty bytes
constexpr std::size_t kMinChange = 4 + 1;    // an index and an empty value

constexpr std::uint8_t kHighestCode = static_cast<std::uint8_t>(Error::Code::kBusy);
// A result that is one of the call's arguments as passed in.
constexpr std::uint8_t kArgumentTag = 0xFE;

class Writer {
 public:
  Writer() { out_.assign(4, '\0'); }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { u8(v & 0xFF), u8(v >> 8); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(std::string_view b) {
    if (b.size() > kMaxFrame) {
      tooLarge_ = true;
      return;
    }
    u32(static_cast<std::uint32_t>(b.size()));
    if (b.size() >= kLargeBytes) {
      // Written from where it is.
      large_.emplace_back(out_.size(), b);
      largeBytes_ += b.size();
    } else {
      out_.append(b);
    }
  }
  // A count of values or array items, charged to the frame's elements.
  void count(std::size_t n) {
    if (n > kMaxElements - std::min<std::size_t>(elements_, kMaxElements)) tooLarge_ = true;
    elements_ += n;
    u32(static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)));
  }
  Status value(const Variant& v) {
    if (v.type() == Variant::Type::kObject)
      return makeError(Error::Code::kInvalidArgument, "Type mismatch: an object cannot be passed to another process");
    u8(static_cast<std::uint8_t>(v.type()));
    switch (v.type()) {
      case Variant::Type::kEmpty: break;
      case Variant::Type::kBool: u8(v.asBool() ? 1 : 0); break;
      case Variant::Type::kInt16: u16(static_cast<std::uint16_t>(*v.toInt16())); break;
      case Variant::Type::kInt32: u32(static_cast<std::uint32_t>(v.asInt32())); break;
      case Variant::Type::kString: bytes(v.asString()); break;
      case Variant::Type::kStringArray:
        count(v.asStringArray().size());
        for (const auto& e : v.asStringArray()) bytes(e);
        break;
      case Variant::Type::kObject: break;
    }
    return {};
  }
  // The finished frame, its length filled in.
  Result<Frame> frame() {
    const std::size_t length = out_.size() - 4 + largeBytes_;
    if (tooLarge_ || length > kMaxFrame) return tooLarge();
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return Frame{std::move(out_), std::move(large_)};
  }

 private:
  std::string out_;
  std::vector<std::pair<std::size_t, std::string_view>> large_;
  std::size_t largeBytes_ = 0;
  std::size_t elements_ = 0;
  bool tooLarge_ = false;
};

// Reads a payload's fields; any read past the end, or count the bytes left
// cannot carry, leaves it failed for good.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // Reads `payload`, whose buffer the first large string takes over.
  explicit Reader(std::string& payload) : in_(payload), owner_(&payload) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return in_.empty(); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  // The next byte without taking it (0 at the end).
  std::uint8_t peekU8() const { return in_.empty() ? 0 : static_cast<std::uint8_t>(in_[0]); }
  std::uint16_t u16() {
    const auto b = take(2);
    return static_cast<std::uint16_t>(byte(b, 0) | byte(b, 1) << 8);
  }
  std::uint32_t u32() {
    const auto b = take(4);
    return byte(b, 0) | byte(b, 1) << 8 | byte(b, 2) << 16 | byte(b, 3) << 24;
  }
  std::string bytes() {
    const std::uint32_t n = u32();
    if (owner_ && ok_ && n >= kLargeBytes && n <= in_.size()) return steal(n);
    return std::string(take(n));
  }
  // A string value whose bytes are not in the payload but in `text`: its
  // tag and length must be next, and the length must be text's.
  Variant handedString(std::string&& text) {
    if (u8() != static_cast<std::uint8_t>(Variant::Type::kString) || u32() != text.size()) {
      fail();
      return Variant();
    }
    return Variant(std::move(text));
  }
  // A count of items of at least `minSize` bytes each. Checked before
  // anything is allocated for them: the bytes left must be able to carry
  // that many, and the frame's element budget must cover them.
  std::uint32_t count(std::size_t minSize) {
    const std::uint32_t n = u32();
    if (!ok_ || n > in_.size() / minSize || n > kMaxElements - elements_) {
      fail();
      return 0;
    }
    elements_ += n;
    return n;
  }
  Variant value() {
    switch (u8()) {
      case static_cast<std::uint8_t>(Variant::Type::kEmpty): return Variant();
      case static_cast<std::uint8_t>(Variant::Type::kBool): return Variant(u8() != 0);
      case static_cast<std::uint8_t>(Variant::Type::kInt16): return Variant(static_cast<std::int16_t>(u16()));
      case static_cast<std::uint8_t>(Variant::Type::kInt32): return Variant(static_cast<std::int32_t>(u32()));
      case static_cast<std::uint8_t>(Variant::Type::kString): return Variant(bytes());
      case static_cast<std::uint8_t>(Variant::Type::kStringArray): {
        const std::uint32_t n = count(kMinBytes);
        std::vector<std::string> items;
        items.reserve(n);
        for (std::uint32_t i = 0; i < n && ok_; ++i) items.push_back(bytes());
        return Variant(std::move(items));
      }
      default: fail(); return Variant();
    }
  }

 private:
  static std::uint32_t byte(std::string_view b, std::size_t i) {
    return i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
  }
  void fail() {
    ok_ = false;
    in_ = {};
  }
  std::string_view take(std::size_t n) {
    if (!ok_ || n > in_.size()) {
      fail();
      return "\0\0\0\0"sv.substr(0, std::min<std::size_t>(n, 4));
    }
    auto part = in_.substr(0, n);
    in_.remove_prefix(n);
    return part;
  }
  // The next `n` bytes in the payload's own buffer: what follows them (a
  // few bytes, as a rule) is kept aside and read from there on.
  std::string steal(std::size_t n) {
    const std::size_t offset = static_cast<std::size_t>(in_.data() - owner_->data());
    rest_.assign(in_.substr(n));
    in_ = rest_;
    owner_->erase(0, offset);
    owner_->resize(n);
    std::string taken = std::move(*owner_);
    owner_ = nullptr;
    return taken;
  }

  std::string_view in_;
  std::string* owner_ = nullptr;
  std::string rest_;
  std::uint32_t elements_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string Frame::flat() const {
  std::string all;
  std::size_t at = 0;
  for (const auto& [offset, bytes] : large) {
    all.append(own, at, offset - at);
    all.append(bytes);
    at = offset;
  }
  all.append(own, at);
  return all;
}

Result<Frame> encodeCallFrame(std::string_view member, const std::vector<Variant>& args) {
  Writer out;
  out.bytes(member);
  out.count(args.size());
  for (const auto& a : args)
    if (auto st = out.value(a); !st) return st.error();
  return out.frame();
}

Result<std::string> encodeCall(std::string_view member, const std::vector<Variant>& args) {
  auto frame = encodeCallFrame(member, args);
  if (!frame) return frame.error();
  return frame->flat();
}

namespace {

Result<Call> decodeCallFrom(Reader& in, std::string* first = nullptr) {
  Call call;
  call.member = in.bytes();
  const std::uint32_t n = in.count(kMinValue);
  if (first && n == 0) return malformed("call");
  call.args.reserve(n);
  for (std::uint32_t i = 0; i < n && in.ok(); ++i)
    call.args.push_back(i == 0 && first ? in.handedString(std::move(*first)) : in.value());
  if (!in.ok() || !in.atEnd()) return malformed("call");
  return call;
}

}  // namespace

Result<Call> decodeCall(std::string_view payload) {
  Reader in(payload);
  return decodeCallFrom(in);
}

Result<Call> decodeCall(std::string&& payload) {
  Reader in(payload);
  return decodeCallFrom(in);
}

Result<Call> decodeCall(std::string&& payload, std::string&& first) {
  Reader in(payload);
  return decodeCallFrom(in, &first);
}

Result<std::string> encodeReply(const Reply& reply) {
  auto frame = encodeReplyFrame(reply);
  if (!frame) return frame.error();
  return frame->flat();
}

Result<Frame> encodeReplyFrame(const Reply& reply) {
  Writer out;
  if (!reply.result) {
    out.u8(1);
    out.u8(static_cast<std::uint8_t>(reply.result.error().code));
    // A description longer than a frame is cut; it is text for people.
    out.bytes(std::string_view(reply.result.error().message).substr(0, kMaxFrame - 16));
    return out.frame();
  }
  out.u8(0);
  if (reply.resultIsArgument) {
    out.u8(kArgumentTag);
    out.u32(*reply.resultIsArgument);
  } else if (auto st = out.value(*reply.result); !st) {
    return st.error();
  }
  out.count(reply.changed.size());
  for (const auto& [i, v] : reply.changed) {
    out.u32(i);
    if (auto st = out.value(v); !st) return st.error();
  }
  return out.frame();
}

namespace {

Result<Reply> decodeReplyFrom(Reader& in) {
  Reply reply;
  const std::uint8_t kind = in.u8();
  if (kind == 1) {
    const std::uint8_t code = in.u8();
    std::string message = in.bytes();
    if (!in.ok() || !in.atEnd()) return malformed("reply");
    reply.result = code <= kHighestCode ? makeError(static_cast<Error::Code>(code), std::move(message))
                                        : makeError(std::move(message));
    return reply;
  }
  if (kind != 0) return malformed("reply");
  if (in.peekU8() == kArgumentTag) {
    in.u8();
    reply.resultIsArgument = in.u32();
  } else {
    reply.result = in.value();
  }
  const std::uint32_t n = in.count(kMinChange);
  reply.changed.reserve(n);
  for (std::uint32_t k = 0; k < n && in.ok(); ++k) {
    const std::uint32_t i = in.u32();
    reply.changed.emplace_back(i, in.value());
  }
  if (!in.ok() || !in.atEnd()) return malformed("reply");
  return reply;
}

}  // namespace

Result<Reply> decodeReply(std::string_view payload) {
  Reader in(payload);
  return decodeReplyFrom(in);
}

Result<Reply> decodeReply(std::string&& payload) {
  Reader in(payload);
  return decodeReplyFrom(in);
}

// --- frames on a socket -----------------------------------------------------

namespace {

// The first read of a frame's payload; later reads make room for eight
// times what arrived, so that a large frame is moved only a few times while
// it grows, and a header alone still costs no more than its first bytes.
constexpr std::size_t kFirstRoom = 64 * 1024;
constexpr std::size_t kRoomGrowth = 8;

// Waits until `fd` is readable (or hung up, which the read then tells).
Io waitReadable(int fd, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Io::kTimedOut;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return Io::kFailed;
    if (r > 0) return Io::kOk;
  }
}

// Reads exactly `size` bytes by `deadline`.
Io readExactly(int fd, char* out, std::size_t size, const std::optional<Clock::time_point>& deadline) {
  while (size > 0) {
    if (const Io w = waitReadable(fd, deadline); w != Io::kOk) return w;
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return errno == ECONNRESET ? Io::kClosed : Io::kFailed;
    if (n == 0) return Io::kClosed;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::kOk;
}

}  // namespace

Io writeFrame(int fd, std::string_view frame) {
  while (!frame.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a signal.
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kFailed;
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  return Io::kOk;
}

Io writeFrame(int fd, const Frame& frame) {
  // The frame's pieces in order, gathered into as few writes as the socket
  // takes.
  std::vector<iovec> pieces;
  pieces.reserve(frame.large.size() * 2 + 1);
  std::size_t at = 0;
  auto add = [&](const char* data, std::size_t size) {
    if (size) pieces.push_back({const_cast<char*>(data), size});
  };
  for (const auto& [offset, bytes] : frame.large) {
    add(frame.own.data() + at, offset - at);
    add(bytes.data(), bytes.size());
    at = offset;
  }
  add(frame.own.data() + at, frame.own.size() - at);
  std::size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    // MSG_NOSIGNAL: a peer that went away is an error here, not a signal.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kFailed;
    while (n > 0 && first < pieces.size()) {
      iovec& piece = pieces[first];
      const std::size_t used = std::min<std::size_t>(piece.iov_len, static_cast<std::size_t>(n));
      piece.iov_base = static_cast<char*>(piece.iov_base) + used;
      piece.iov_len -= used;
      n -= static_cast<ssize_t>(used);
      if (piece.iov_len == 0) ++first;
    }
  }
  return Io::kOk;
}

namespace {

// Reads `count` bytes into `buffer` from `at` on by `deadline`. Room for what
// arrived, not for what a header claims: a header alone must not cost the
// memory it announces. The buffer's bytes from before are written over, not
// cleared: a buffer used again costs no zero fill. Leaves `buffer` as long
// as what it then holds.
Io readInto(int fd, std::string& buffer, std::size_t at, std::size_t count, Clock::time_point deadline) {
  const std::size_t end = at + count;
  std::size_t got = at;
  while (got < end) {
    if (buffer.size() <= got) buffer.resize(std::min<std::size_t>(end, std::max(at + kFirstRoom, kRoomGrowth * got)));
    if (const Io w = waitReadable(fd, deadline); w != Io::kOk) return w;
    const ssize_t n = ::read(fd, buffer.data() + got, std::min<std::size_t>(buffer.size(), end) - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return errno == ECONNRESET ? Io::kClosed : Io::kFailed;
    if (n == 0) return Io::kClosed;
    got += static_cast<std::size_t>(n);
  }
  buffer.resize(end);
  return Io::kOk;
}

// A frame's length header; the deadline for the rest of the frame.
Io readHeader(int fd, std::uint32_t& length, Clock::time_point& deadline, const ReadDeadlines& deadlines) {
  char header[4];
  if (const Io r = readExactly(fd, header, 1, deadlines.firstByte); r != Io::kOk) return r;
  deadline = Clock::now() + deadlines.rest;
  if (const Io r = readExactly(fd, header + 1, 3, deadline); r != Io::kOk) return r;
  length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  return length > kMaxFrame ? Io::kTooLarge : Io::kOk;
}

std::uint32_t u32At(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

Io readFrame(int fd, std::string& payload, const ReadDeadlines& deadlines) {
  std::uint32_t length = 0;
  Clock::time_point deadline;
  if (const Io r = readHeader(fd, length, deadline, deadlines); r != Io::kOk) return r;
  return readInto(fd, payload, 0, length, deadline);
}

Io readCallFrame(int fd, std::string& payload, std::string& first, bool& firstApart, const ReadDeadlines& deadlines) {
  firstApart = false;
  std::uint32_t length = 0;
  Clock::time_point deadline;
  if (const Io r = readHeader(fd, length, deadline, deadlines); r != Io::kOk) return r;
  // The head of a call, read exactly: member (length and name), argument
  // count, and the first argument's tag and length. Member names are short;
  // anything else is read as one piece.
  constexpr std::size_t kMostMember = 1024;
  char head[4 + kMostMember + 9];
  std::size_t headSize = 0;
  if (length >= 4) {
    if (const Io r = readExactly(fd, head, 4, deadline); r != Io::kOk) return r;
    headSize = 4;
    const std::uint32_t member = u32At({head, 4}, 0);
    if (member <= kMostMember && 4 + member + 9 <= length) {
      if (const Io r = readExactly(fd, head + 4, member + 9, deadline); r != Io::kOk) return r;
      headSize = 4 + member + 9;
      const std::string_view h(head, headSize);
      const std::uint32_t count = u32At(h, 4 + member);
      const auto tag = static_cast<std::uint8_t>(h[8 + member]);
      const std::uint32_t size = u32At(h, 9 + member);
      firstApart = count >= 1 && tag == static_cast<std::uint8_t>(Variant::Type::kString) && size >= kLargeBytes &&
                   size <= length - headSize;
    }
  }
  payload.assign(head, headSize);
  if (firstApart) {
    const std::size_t size = u32At({head, headSize}, headSize - 4);
    if (const Io r = readInto(fd, first, 0, size, deadline); r != Io::kOk) return r;
    return readInto(fd, payload, headSize, length - headSize - size, deadline);
  }
  return readInto(fd, payload, headSize, length - headSize, deadline);
}

}  // namespace ostrella::automation::frame
