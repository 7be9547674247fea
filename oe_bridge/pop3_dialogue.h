// The POP3 dialogue as the filtering proxy follows it after login: which
// answer each client command asks for, where each server answer ends, and
// which retrieved messages go to the spam engine. Bytes pass through
// unchanged unless the engine changes a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "oe_bridge/byte_buffer.h"

namespace ostrella::oe {

// The shape of a server answer, known from the command that asked for it.
enum class AnswerKind : std::uint8_t {
  kSingleLine,  // a status line only
  kMultiLine,   // "+OK" and lines up to "." (LIST, UIDL, AUTH listing)
  kCapa,        // CAPA: multi-line, passed on without what cannot pass the proxy
  kMessage,     // "+OK" and a message (RETR, TOP): the one that is examined
  kSasl,        // AUTH with a mechanism: "+ " challenges until "+OK"/"-ERR"
  kStls,        // STLS: after "+OK" the bytes are TLS, no longer POP3
};

// Returns the answer kind of one client command line (without its line end).
AnswerKind answerKindOf(std::string_view commandLine);

// Returns the message text of a multi-line answer's body: `wire` is the
// body as sent, ending with the "." line; the "." line goes and one leading
// "." of every other line goes (lines end at CR LF).
std::string unstuffMessage(std::string_view wire);
// The inverse: dot-stuffs `text`, ends it with CR LF when it does not, and
// appends the "." line.
std::string stuffMessage(std::string_view text);

// Returns whether `text` is what unstuffMessage(`wire`) gives, without
// building it.
bool equalsUnstuffed(std::string_view text, std::string_view wire);

// What unstuffing took out of a message, so that the exact bytes the server
// sent can be put back: the places (in the text) where a line's leading "."
// went, and the end line (with anything after it).
struct Stuffing {
  std::vector<std::size_t> dots;
  std::string end;
};
// Turns `wire` (a multi-line answer's body as sent) into its message text
// in place, as unstuffMessage would give it, in one pass and without a
// second buffer; returns what went.
Stuffing unstuffInPlace(std::string& wire);
// The same without looking for the dot lines: `dotLines` holds where every
// line of `wire` that starts with a dot starts, in order, up to its end
// line (as Pop3Dialogue::takeMessageDots gives them).
Stuffing unstuffInPlace(std::string& wire, std::vector<std::size_t> dotLines);
// Undoes unstuffInPlace: `text` becomes the wire bytes again, exactly.
void restuffInPlace(std::string& text, const Stuffing& taken);
// stuffMessage in place: `text` becomes its wire form.
void stuffInPlace(std::string& text);
// Gives `changed` (the text unstuffInPlace made, after the engine inserted
// bytes in one place: a subject tag) the wire form of the server's own
// bytes with only that insertion, in place: every dot and the end line go
// back where the server had them. False (and `changed` untouched) when the
// change is not one insertion or the result would not unstuff to it; then
// stuffInPlace gives its wire form.
bool restuffChanged(std::string& changed, std::string_view original, const Stuffing& taken);

// Whether a message (as sent, still stuffed) goes to the engine: every whole
// one does (ending with its "." line), with or without a subject field and
// NUL bytes; only a message over the examine limit streams past unjudged.
bool qualifiesForExamination(std::string_view wire);

struct DialogueLimits {
  // A message larger than this passes unexamined, streamed.
  std::size_t examineLimit = std::size_t{32} << 20;
  // A server status line longer than this ends POP3 parsing for the session
  // (the rest is relayed blindly).
  std::size_t statusLineLimit = std::size_t{64} << 10;
};

// Follows one session. Feed client bytes (relayed unchanged by the caller)
// to clientBytes() and server bytes to serverBytes(), then drain next().
class Pop3Dialogue {
 public:
  explicit Pop3Dialogue(DialogueLimits limits = {});

  // The first answer the server owes is the one to the proxy's USER line.
  void expect(AnswerKind kind) { expected_.push_back(kind); }

  // Notes the commands in the client's next bytes.
  void clientBytes(std::string_view bytes);

  // Server bytes: serverSpace(n) gives room for up to n bytes read from the
  // socket, serverCommit(k) accepts k of them; serverBytes copies.
  char* serverSpace(std::size_t n) { return in_.prepare(n); }
  void serverCommit(std::size_t n) { in_.commit(n); }
  void serverBytes(std::string_view bytes) { in_.append(bytes); }

  struct Event {
    enum class Type {
      kNeedMore,  // nothing more until more server bytes arrive
      kRelay,     // send `bytes` to the client as they are
      kMessage,   // a whole message to examine: `bytes` is its body as sent
                  // (stuffed, with the "." line); send it, or
                  // stuffMessage(engine's text), to the client
    };
    Type type = Type::kNeedMore;
    std::string_view bytes;  // valid until the next call of any member
    // These bytes end the answer they belong to (every answer's bytes
    // come in events of their own, in the order the commands were sent).
    bool last = false;
  };
  // Returns the next thing to send to the client.
  Event next();

  // After a kMessage event: the message's buffer (its bytes as the event
  // gave them) to keep; the dialogue starts the next one in another.
  std::string takeMessage();
  // After a kMessage event: where the message's lines that start with a dot
  // start (its end line's last), noted while it was collected, for
  // unstuffInPlace.
  std::vector<std::size_t> takeMessageDots();
  // Gives the dialogue a buffer to collect the next message in (one that
  // was taken and is done with), so that its memory is reused rather than
  // faulted in afresh.
  void recycle(std::string buffer);

  // When the server has closed: the part of a message held back for
  // examination, to be sent on as it came (the client sees what the server
  // sent before it went away).
  std::string takeUnfinished();

  // After a client STLS was accepted, or a status line overflowed: bytes
  // are no longer POP3 and are relayed as they come.
  bool opaque() const { return state_ == State::kOpaque; }
  // Answers still owed by the server.
  std::size_t pending() const { return expected_.size(); }
  // Whether the client's next line is a command of its own (not a SASL
  // response, nor bytes after STLS).
  bool expectsCommand() const { return !saslOpen_ && !stlsPending_ && !opaque(); }
  // Between answers: no answer is partly received.
  bool betweenAnswers() const { return state_ == State::kStatus && in_.empty(); }

 private:
  enum class State { kStatus, kExamine, kStream, kCapa, kOpaque };

  Event takeStatusLine();
  Event collectMessage();
  Event collectCapa();
  Event streamBody();
  Event relayInput();
  void finishAnswer() { state_ = State::kStatus; }

  DialogueLimits limits_;
  std::deque<AnswerKind> expected_;
  State state_ = State::kStatus;
  bool saslOpen_ = false;
  bool stlsPending_ = false;

  // Client side: the command line being read (capped), and whether it grew
  // past the cap.
  std::string clientLine_;
  bool clientLineLong_ = false;

  ByteBuffer in_;          // server bytes not yet handed out
  std::string message_;    // a message being collected
  std::vector<std::size_t> dots_;  // where its lines that start with a dot start
  std::string spare_;      // a buffer for the next one
  std::string tail_;       // the last bytes streamed of the current body
  std::size_t consumeOnNext_ = 0;  // bytes of in_ handed out last time
  bool clearMessageOnNext_ = false;
};

}  // namespace ostrella::oe
