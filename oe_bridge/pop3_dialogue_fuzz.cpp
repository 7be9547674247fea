// Fuzzes what the proxy parses from outside: client command lines, server
// answers, the login line and the server part of the user name. The input
// is cut into client and server pieces; whatever the pieces, every server
// byte reaches the client exactly once and in order (no engine changes
// anything here; a CAPA answer is the one the proxy edits, so a run whose
// client asked for it is not held to this), and nothing reads out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oe_bridge/login.h"
#include "oe_bridge/pop3_dialogue.h"
#include "oe_bridge/server_address.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrella::oe;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The login phase and the user name grammar on the whole input.
  const LoginStep step = handleLoginLine(input);
  if (step.action == LoginStep::Action::kConnect) {
    check(!step.user.empty() && !step.server.empty());
    (void)parseServerAddress(step.server);
  }
  (void)parseListenAddress(input);
  // A refusal that gets a code is still one line, under the same verb.
  if (const std::string coded = codedLoginRefusal(input); !coded.empty())
    check(coded.starts_with("-ERR [AUTH] ") && coded.size() > input.size());

  // Small limits so that the overflow paths are reached too.
  DialogueLimits limits;
  limits.examineLimit = 300;
  limits.statusLineLimit = 200;
  Pop3Dialogue dialogue(limits);
  dialogue.expect(AnswerKind::kSingleLine);
  std::string sent, received;
  std::string asked;  // every client byte, upper-cased
  // Pieces: a length byte, then the piece; odd lengths go to the client,
  // even ones to the server.
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t len = static_cast<std::uint8_t>(input[pos++]);
    const std::string_view piece = input.substr(pos, len / 2);
    pos += piece.size();
    if (len % 2) {
      for (const char c : piece) asked += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      dialogue.clientBytes(piece);
      continue;
    }
    dialogue.serverBytes(piece);
    sent.append(piece);
    for (auto e = dialogue.next(); e.type != Pop3Dialogue::Event::Type::kNeedMore; e = dialogue.next()) {
      if (e.type == Pop3Dialogue::Event::Type::kMessage) {
        check(qualifiesForExamination(e.bytes));
        const std::string text = unstuffMessage(e.bytes);
        check(equalsUnstuffed(text, e.bytes));
        if (text.empty() || text.ends_with("\r\n")) check(unstuffMessage(stuffMessage(text)) == text);
        // The dot lines noted while collecting are the ones a scan finds.
        std::string scanned(e.bytes), listed(e.bytes);
        const Stuffing byScan = unstuffInPlace(scanned);
        const Stuffing byList = unstuffInPlace(listed, dialogue.takeMessageDots());
        check(scanned == text && listed == text && byScan.dots == byList.dots && byScan.end == byList.end);
      }
      received.append(e.bytes);
    }
  }
  received.append(dialogue.takeUnfinished());
  if (asked.find("CAPA") == std::string::npos) check(received == sent);
  return 0;
}
