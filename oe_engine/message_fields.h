// Field extraction from a raw message: the six text scans of clsUtilityOE.
//
// The message is one byte string as the POP3 proxy collected it. Lines are
// the pieces between "\r\n" separators (a lone CR or LF does not split); the
// piece after the last "\r\n" is never examined. The header searches run over
// every examined line, the body included, and take the first match. No MIME
// decoding, no unfolding, no address parsing beyond angle brackets: callers
// rely on exactly these results. Bytes above 127 and NULs pass through; case
// folding is ASCII-only.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/log.h"

namespace ostrella::oe {

// Returns the address of the first line starting "From:" (any case), upper
// case: the text between its first "<" and first ">" when both are there in
// that order, else the line without every "FROM:", trimmed of spaces; "" if
// no line matches.
std::string GetFrom(std::string_view message);

// As GetFrom for the first line starting "To:" (so "Reply-To:" never matches).
std::string GetTo(std::string_view message);

// Returns the first line starting "Subject:" (any case) exactly as it stands,
// label included; "" if none.
std::string GetFullSubjectLine(std::string_view message);

// Returns the first line starting "Date: " (any case, the space required),
// upper case, without every "DATE: " and trimmed of spaces; "" if none.
std::string GetDate(std::string_view message);

// Returns the lines before the first empty line, each preceded by LF and
// without its CRLF; "" when no examined line is empty or the first one is.
std::string GetHeaders(std::string_view message);

// Returns the examined lines after the first empty line, each followed by
// CRLF; "" when no examined line is empty.
// Attention: a last line without CRLF is not part of the body.
std::string GetBody(std::string_view message);
// GetBody's text as a view into `message`, for scans that need no copy.
std::string_view bodyOf(std::string_view message);

// The header's subject field, as mail programs read it: the first header
// line (an examined line before the first empty one, not a continuation
// line) whose field name is "Subject" in any letter case, blanks allowed
// before the colon ("subject:", "Subject :"). NULs are plain bytes. Returns
// the position of the CR LF that ends the field's first line, npos when the
// header has no such field. A "Subject:" line in the body never counts.
std::size_t subjectFieldEnd(std::string_view message);

// Returns where a field added to the header goes: just after the header's
// last line, before the empty line that ends the header (the end of the
// last examined line when there is no empty line, 0 when there is none).
std::size_t headerEnd(std::string_view message);

namespace internal {

// Runs `scan`; a failure it throws is written to the log under `tag` with
// its description, and the result is then "". Each method runs under it.
template <class Scan>
std::string guarded(std::string_view tag, Scan&& scan) noexcept {
  try {
    return scan();
  } catch (const std::exception& e) {
    writeLog(tag, e.what());
  } catch (...) {
    writeLog(tag, "unknown failure");
  }
  return {};
}

}  // namespace internal
}  // namespace ostrella::oe
