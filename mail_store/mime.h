// What the object model reads from a stored message, parsed with GMime: the
// class the mail program gives received mail, sender, recipients, the raw
// header block and the bodies. Texts are bytes as stored (transfer encodings
// decoded, character sets never converted).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::mailstore {

inline constexpr std::string_view kClassNote = "IPM.Note";
inline constexpr std::string_view kClassSigned = "IPM.Note.SMIME.MultipartSigned";
inline constexpr std::string_view kClassSmime = "IPM.Note.SMIME";
inline constexpr std::string_view kClassMeetingRequest = "IPM.Schedule.Meeting.Request";
inline constexpr std::string_view kClassNdr = "REPORT.IPM.Note.NDR";

struct ParsedMessage {
  std::string messageClass;
  std::string senderAddress;            // the first mailbox of From
  std::vector<std::string> recipients;  // the mailboxes of To, then Cc
  std::string subject;
  std::string headers;                  // the header block as received
  std::string body;                     // the first text/plain part
  std::string htmlBody;                 // the first text/html part
};

// Parses a message's bytes. Never fails: unparsable input gives an
// "IPM.Note" with whatever could be read.
ParsedMessage parseMessage(std::string_view bytes);

// The class alone (reads the structure, skips the texts).
std::string messageClassOf(std::string_view bytes);

// The raw header block of `bytes`: everything before the empty line that
// ends the header (the whole text when there is none).
std::string_view headerBlock(std::string_view bytes);

}  // namespace ostrella::mailstore
