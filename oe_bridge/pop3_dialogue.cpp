// Following the POP3 dialogue after login (RFC 1939, RFC 2449, RFC 5034).
#include "oe_bridge/pop3_dialogue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/ascii.h"

namespace ostrella::oe {

namespace {

constexpr std::string_view kBodyEnd = "\r\n.\r\n";
// RFC 2449 caps a command line at 255 octets; a longer line is still
// relayed, just not taken for a known command.
constexpr std::size_t kCommandLineLimit = 512;

// The next line that begins with "." at or after `from`: the index of its
// dot, or npos. Lines end at CR LF. Dots are rarer than line ends (none at
// all in base64), so the scan looks for dots and checks what precedes them.
std::size_t nextDotLine(std::string_view s, std::size_t from) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // A line starting at `from` itself has its CR LF before `from`.
  for (const char* p = begin + std::min(from + 2, s.size()); p < end;) {
    const void* hit = std::memchr(p, '.', static_cast<std::size_t>(end - p));
    if (!hit) break;
    const char* dot = static_cast<const char*>(hit);
    if (dot[-1] == '\n' && dot[-2] == '\r') return static_cast<std::size_t>(dot - begin);
    p = dot + 1;
  }
  return std::string_view::npos;
}

// Returns the index in `data` just past the first end-of-body line, where
// `prior` holds the (at most four) bytes of the body before `data`, or npos.
// With `dots`, the index (plus `base`) of every line's leading dot in `data`
// up to that end line, its own included, is added to it: all of them, in
// order, over the calls for one body.
std::size_t findBodyEnd(std::string_view prior, std::string_view data, std::vector<std::size_t>* dots = nullptr,
                        std::size_t base = 0) {
  char joint[8];
  const std::size_t front = std::min<std::size_t>(data.size(), 4);
  std::memcpy(joint, prior.data(), prior.size());
  std::memcpy(joint + prior.size(), data.data(), front);
  const std::string_view j(joint, prior.size() + front);
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 0; i < prior.size() && i + kBodyEnd.size() <= j.size(); ++i)
    if (j.substr(i, kBodyEnd.size()) == kBodyEnd) {
      end = i + kBodyEnd.size() - prior.size();
      break;
    }
  // Lines that start in `data` after a CR LF (partly) in `prior`.
  if (dots)
    for (std::size_t k = prior.size(); k < j.size() && k < prior.size() + 2 && k - prior.size() < end; ++k)
      if (j[k] == '.' && k >= 2 && j[k - 2] == '\r' && j[k - 1] == '\n') dots->push_back(base + k - prior.size());
  if (end != std::string_view::npos) return end;
  for (std::size_t dot = nextDotLine(data, 0); dot != std::string_view::npos; dot = nextDotLine(data, dot - 1)) {
    if (dots) dots->push_back(base + dot);
    if (data.substr(dot + 1, 2) == "\r\n") return dot + 3;
  }
  return std::string_view::npos;
}

// Keeps the last four bytes of everything passed through `tail`.
void advanceTail(std::string& tail, std::string_view bytes) {
  if (bytes.size() >= 4) {
    tail.assign(bytes.substr(bytes.size() - 4));
    return;
  }
  tail.append(bytes);
  if (tail.size() > 4) tail.erase(0, tail.size() - 4);
}

// The octet count of a "+OK 1234 octets" status line, 0 when there is none.
std::size_t announcedSize(std::string_view statusLine) {
  std::size_t pos = 3;
  while (pos < statusLine.size() && statusLine[pos] == ' ') ++pos;
  std::size_t value = 0, digits = 0;
  for (; pos < statusLine.size() && statusLine[pos] >= '0' && statusLine[pos] <= '9' && digits < 12; ++pos, ++digits)
    value = value * 10 + static_cast<std::size_t>(statusLine[pos] - '0');
  return value;
}

}  // namespace

AnswerKind answerKindOf(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const bool hasArgument = space != std::string_view::npos && !ascii::trimBlanks(line.substr(space + 1)).empty();
  // One row per command whose answer is not a single line.
  static constexpr struct {
    std::string_view verb;
    AnswerKind bare, withArgument;
  } kTable[] = {
      {"RETR", AnswerKind::kMessage, AnswerKind::kMessage},
      {"TOP", AnswerKind::kMessage, AnswerKind::kMessage},
      {"LIST", AnswerKind::kMultiLine, AnswerKind::kSingleLine},
      {"UIDL", AnswerKind::kMultiLine, AnswerKind::kSingleLine},
      {"CAPA", AnswerKind::kCapa, AnswerKind::kCapa},
      {"AUTH", AnswerKind::kMultiLine, AnswerKind::kSasl},
      {"STLS", AnswerKind::kStls, AnswerKind::kStls},
  };
  for (const auto& row : kTable)
    if (ascii::equalsIgnoreCase(word, row.verb)) return hasArgument ? row.withArgument : row.bare;
  return AnswerKind::kSingleLine;
}

namespace {


}  // namespace

std::string unstuffMessage(std::string_view wire) {
  std::string text;
  text.reserve(wire.size());
  std::size_t pos = 0;
  std::size_t dot = wire.starts_with('.') ? 0 : nextDotLine(wire, 0);
  while (dot != std::string_view::npos) {
    text.append(wire.substr(pos, dot - pos));
    const std::string_view rest = wire.substr(dot);
    if (rest.starts_with(".\r\n") || rest == ".") return text;  // the end line
    pos = dot + 1;  // one leading dot goes
    dot = nextDotLine(wire, pos);
  }
  text.append(wire.substr(pos));
  return text;
}

bool equalsUnstuffed(std::string_view text, std::string_view wire) {
  std::size_t pos = 0, at = 0;
  std::size_t dot = wire.starts_with('.') ? 0 : nextDotLine(wire, 0);
  auto same = [&](std::string_view piece) {
    if (text.substr(at, piece.size()) != piece) return false;
    at += piece.size();
    return true;
  };
  while (dot != std::string_view::npos) {
    if (!same(wire.substr(pos, dot - pos))) return false;
    const std::string_view rest = wire.substr(dot);
    if (rest.starts_with(".\r\n") || rest == ".") return at == text.size();
    pos = dot + 1;
    dot = nextDotLine(wire, pos);
  }
  return same(wire.substr(pos)) && at == text.size();
}

std::string stuffMessage(std::string_view text) {
  std::string wire;
  wire.reserve(text.size() + text.size() / 64 + 8);
  std::size_t pos = 0;
  for (std::size_t dot = text.starts_with('.') ? 0 : nextDotLine(text, 0); dot != std::string_view::npos;
       dot = nextDotLine(text, dot + 1)) {
    wire.append(text.substr(pos, dot - pos));
    wire.push_back('.');
    pos = dot;
  }
  wire.append(text.substr(pos));
  if (!text.empty() && !text.ends_with("\r\n")) wire.append("\r\n");
  wire.append(".\r\n");
  return wire;
}

namespace {

// unstuffInPlace's work: the dot lines come from `nextDot(from)` (the first
// line at or after `from` that starts with a dot, npos when there is none),
// and `note(at)` gets each place in the text where a dot went. Returns the
// end line (with anything after it).
template <class NextDot, class Note>
std::string unstuffWith(std::string& wire, NextDot nextDot, Note note) {
  char* const data = wire.data();
  std::size_t out = 0, pos = 0;
  std::size_t dot = nextDot(0);
  // Each run of bytes between dots that go moves left over the gap the
  // dots before it left; a message without dot lines moves nothing.
  auto keep = [&](std::size_t upTo) {
    if (out != pos) std::memmove(data + out, data + pos, upTo - pos);
    out += upTo - pos;
  };
  while (dot != std::string::npos) {
    keep(dot);
    const std::string_view rest = std::string_view(wire).substr(dot);
    if (rest.starts_with(".\r\n") || rest == ".") {
      std::string end(rest);
      wire.resize(out);
      return end;
    }
    note(out);
    pos = dot + 1;
    dot = nextDot(pos);
  }
  keep(wire.size());
  wire.resize(out);
  return {};
}

}  // namespace

Stuffing unstuffInPlace(std::string& wire) {
  Stuffing taken;
  taken.end = unstuffWith(
      wire, [&wire](std::size_t from) { return from == 0 && wire.starts_with('.') ? 0 : nextDotLine(wire, from); },
      [&taken](std::size_t at) { taken.dots.push_back(at); });
  return taken;
}

Stuffing unstuffInPlace(std::string& wire, std::vector<std::size_t> dotLines) {
  // The places where dots went are written over the list as it is read
  // (never ahead of it): one vector for both, as a scan would need.
  std::size_t next = 0, noted = 0;
  Stuffing taken;
  taken.end = unstuffWith(
      wire, [&](std::size_t) { return next < dotLines.size() ? dotLines[next++] : std::string::npos; },
      [&](std::size_t at) { dotLines[noted++] = at; });
  dotLines.resize(noted);
  taken.dots = std::move(dotLines);
  return taken;
}

void restuffInPlace(std::string& text, const Stuffing& taken) {
  const std::size_t textSize = text.size();
  text.resize(textSize + taken.dots.size() + taken.end.size());
  char* const data = text.data();
  // From the back, so that every byte moves once, right by the dots before it.
  std::size_t from = textSize;
  for (std::size_t i = taken.dots.size(); i-- > 0;) {
    const std::size_t at = taken.dots[i];
    std::memmove(data + at + i + 1, data + at, from - at);
    data[at + i] = '.';
    from = at;
  }
  std::memcpy(data + textSize + taken.dots.size(), taken.end.data(), taken.end.size());
}

void stuffInPlace(std::string& text) {
  Stuffing added;
  for (std::size_t dot = text.starts_with('.') ? 0 : nextDotLine(text, 0); dot != std::string::npos;
       dot = nextDotLine(text, dot + 1))
    added.dots.push_back(dot);
  if (!text.empty() && !text.ends_with("\r\n")) text.append("\r\n");
  added.end = ".\r\n";
  restuffInPlace(text, added);
}

bool restuffChanged(std::string& changed, std::string_view original, const Stuffing& taken) {
  const std::size_t n = original.size(), m = changed.size();
  if (m < n) return false;
  const std::string_view c(changed);
  const std::size_t p =
      static_cast<std::size_t>(std::mismatch(original.begin(), original.end(), c.begin()).first - original.begin());
  std::size_t s = 0;
  while (s < n - p && original[n - 1 - s] == c[m - 1 - s]) ++s;
  if (p + s != n) return false;  // more than one insertion
  Stuffing shifted = taken;
  for (auto& d : shifted.dots)
    if (d >= p) d += m - n;
  // Each dot goes back at a line start, not before a line end (that would
  // make an end line), and every line of `changed` that starts with a dot
  // gets one: then the result unstuffs to `changed` exactly.
  for (const std::size_t d : shifted.dots)
    if ((d != 0 && (d < 2 || c.substr(d - 2, 2) != "\r\n")) || c.substr(d, 2) == "\r\n") return false;
  std::size_t i = 0;
  for (std::size_t dot = c.starts_with('.') ? 0 : nextDotLine(c, 0); dot != std::string_view::npos;
       dot = nextDotLine(c, dot + 1)) {
    while (i < shifted.dots.size() && shifted.dots[i] < dot) ++i;
    if (i == shifted.dots.size() || shifted.dots[i] != dot) return false;
  }
  if (!c.empty() && !c.ends_with("\r\n")) return false;
  restuffInPlace(changed, shifted);
  return true;
}

bool qualifiesForExamination(std::string_view wire) {
  // What the header holds does not matter: a message without a subject field
  // is judged too (spam gets one), and NULs are plain bytes.
  return wire == ".\r\n" || wire.ends_with(kBodyEnd);
}

Pop3Dialogue::Pop3Dialogue(DialogueLimits limits) : limits_(limits) {}

void Pop3Dialogue::clientBytes(std::string_view bytes) {
  while (!bytes.empty() && !opaque()) {
    const auto lf = bytes.find('\n');
    const auto piece = bytes.substr(0, lf);
    if (!clientLineLong_) {
      if (clientLine_.size() + piece.size() > kCommandLineLimit) {
        clientLineLong_ = true;
        clientLine_.clear();
      } else {
        clientLine_.append(piece);
      }
    }
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
    // During a SASL exchange the client's lines are responses, and after
    // STLS they would be TLS: neither asks for an answer of its own.
    if (!saslOpen_ && !stlsPending_) {
      const AnswerKind kind = clientLineLong_ ? AnswerKind::kSingleLine : answerKindOf(clientLine_);
      expected_.push_back(kind);
      saslOpen_ = kind == AnswerKind::kSasl;
      stlsPending_ = kind == AnswerKind::kStls;
    }
    clientLine_.clear();
    clientLineLong_ = false;
  }
}

Pop3Dialogue::Event Pop3Dialogue::next() {
  if (consumeOnNext_) {
    in_.consume(consumeOnNext_);
    consumeOnNext_ = 0;
  }
  if (clearMessageOnNext_) {
    // A large message's room goes back; a small one's is kept for the next.
    if (message_.capacity() > (std::size_t{1} << 20))
      std::string().swap(message_);
    else
      message_.clear();
    clearMessageOnNext_ = false;
  }
  switch (state_) {
    case State::kStatus:
      return takeStatusLine();
    case State::kExamine:
      return collectMessage();
    case State::kStream:
      return streamBody();
    case State::kCapa:
      return collectCapa();
    case State::kOpaque:
      return relayInput();
  }
  return {};
}

std::string Pop3Dialogue::takeMessage() {
  clearMessageOnNext_ = false;
  return std::exchange(message_, {});
}

std::vector<std::size_t> Pop3Dialogue::takeMessageDots() { return std::exchange(dots_, {}); }

void Pop3Dialogue::recycle(std::string buffer) {
  if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

std::string Pop3Dialogue::takeUnfinished() {
  if (clearMessageOnNext_) message_.clear();
  clearMessageOnNext_ = false;
  std::string held;
  if (state_ == State::kExamine) held.swap(message_);
  if (consumeOnNext_) in_.consume(consumeOnNext_);
  consumeOnNext_ = 0;
  held.append(in_.view());
  in_.clear();
  state_ = State::kOpaque;
  return held;
}

Pop3Dialogue::Event Pop3Dialogue::relayInput() {
  const auto v = in_.view();
  consumeOnNext_ = v.size();
  return v.empty() ? Event{} : Event{Event::Type::kRelay, v};
}

Pop3Dialogue::Event Pop3Dialogue::takeStatusLine() {
  const auto v = in_.view();
  const auto lf = v.find('\n');
  if (lf == std::string_view::npos) {
    if (v.size() <= limits_.statusLineLimit) return {};
    state_ = State::kOpaque;
    return relayInput();
  }
  const auto line = v.substr(0, lf + 1);
  consumeOnNext_ = line.size();
  const bool positive = line.starts_with("+OK");
  const AnswerKind kind = expected_.empty() ? AnswerKind::kSingleLine : expected_.front();
  if (kind == AnswerKind::kSasl && !positive && line.starts_with("+"))
    return {Event::Type::kRelay, line};  // a challenge: the exchange goes on
  if (!expected_.empty()) expected_.pop_front();
  bool last = true;
  switch (kind) {
    case AnswerKind::kSingleLine:
      break;
    case AnswerKind::kSasl:
      saslOpen_ = false;
      break;
    case AnswerKind::kStls:
      stlsPending_ = false;
      if (positive) state_ = State::kOpaque;
      break;
    case AnswerKind::kMultiLine:
      if (positive) {
        state_ = State::kStream;
        tail_ = "\r\n";
        last = false;
      }
      break;
    case AnswerKind::kCapa:
      if (positive) {
        state_ = State::kCapa;
        tail_ = "\r\n";
        message_.clear();
        last = false;
      }
      break;
    case AnswerKind::kMessage:
      if (positive) {
        state_ = State::kExamine;
        tail_ = "\r\n";
        message_.clear();
        dots_ = {};
        // A buffer taken before and given back holds the room a message
        // needed before.
        if (spare_.capacity() > message_.capacity()) {
          message_.swap(spare_);
          message_.clear();
        }
        // Room for the whole message at once (the server's own count, within
        // the limit) spares copying it over and over while it grows.
        if (const std::size_t announced = announcedSize(line); announced > 0)
          message_.reserve(std::min(announced + announced / 32 + 64, limits_.examineLimit + 1));
        last = false;
      }
      break;
  }
  return {Event::Type::kRelay, line, last};
}

Pop3Dialogue::Event Pop3Dialogue::collectMessage() {
  const auto v = in_.view();
  if (v.empty()) return {};
  // The dot lines are noted on the way: undoing the stuffing then needs no
  // second pass over the message.
  const std::size_t end = findBodyEnd(tail_, v, &dots_, message_.size());
  const bool complete = end != std::string_view::npos;
  const auto taken = v.substr(0, complete ? end : v.size());
  message_.append(taken);
  advanceTail(tail_, taken);
  in_.consume(taken.size());

  // Every message is judged, whatever its header holds, and the whole
  // message is needed before the engine can judge it.
  if (complete) {
    finishAnswer();
    clearMessageOnNext_ = true;
    return {Event::Type::kMessage, message_, true};
  }
  if (message_.size() > limits_.examineLimit) {
    state_ = State::kStream;
    dots_ = {};
    clearMessageOnNext_ = true;
    return {Event::Type::kRelay, message_};
  }
  return {};
}

// Whether a capability line names something a client cannot use through
// the proxy once logged in: STLS (TLS with the real server would hide every
// message from the proxy) and SASL (AUTH is not allowed after USER).
static bool hiddenCapability(std::string_view line) {
  const std::string_view word = line.substr(0, line.find_first_of(" \r\n"));
  return ascii::equalsIgnoreCase(word, "STLS") || ascii::equalsIgnoreCase(word, "SASL");
}

Pop3Dialogue::Event Pop3Dialogue::collectCapa() {
  const auto v = in_.view();
  if (v.empty()) return {};
  const std::size_t end = findBodyEnd(tail_, v);
  const auto taken = v.substr(0, end == std::string_view::npos ? v.size() : end);
  message_.append(taken);
  advanceTail(tail_, taken);
  in_.consume(taken.size());
  if (end == std::string_view::npos) {
    if (message_.size() <= limits_.statusLineLimit) return {};
    // Too long to be a capability list: passed on as it is.
    state_ = State::kStream;
    clearMessageOnNext_ = true;
    return {Event::Type::kRelay, message_};
  }
  finishAnswer();
  clearMessageOnNext_ = true;
  std::string kept;
  kept.reserve(message_.size() + 12);
  bool respCodes = false;
  for (std::size_t pos = 0; pos < message_.size();) {
    const auto eol = message_.find('\n', pos);
    const std::size_t next = eol == std::string::npos ? message_.size() : eol + 1;
    const std::string_view line(message_.data() + pos, next - pos);
    const bool lastLine = next == message_.size();
    // The proxy gives a refused login RFC 3206's code itself: the list
    // says so when the server's does not.
    if (lastLine && !respCodes) kept.append("RESP-CODES\r\n");
    respCodes = respCodes || ascii::equalsIgnoreCase(line.substr(0, line.find_first_of(" \r\n")), "RESP-CODES");
    if (!hiddenCapability(line)) kept.append(line);
    pos = next;
  }
  message_ = std::move(kept);
  return {Event::Type::kRelay, message_, true};
}

Pop3Dialogue::Event Pop3Dialogue::streamBody() {
  const auto v = in_.view();
  if (v.empty()) return {};
  const std::size_t end = findBodyEnd(tail_, v);
  const auto taken = v.substr(0, end == std::string_view::npos ? v.size() : end);
  advanceTail(tail_, taken);
  consumeOnNext_ = taken.size();
  if (end != std::string_view::npos) finishAnswer();
  return {Event::Type::kRelay, taken, end != std::string_view::npos};
}

}  // namespace ostrella::oe
