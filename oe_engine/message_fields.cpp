// Field extraction from a raw message: one forward pass over the text, no
// copy per line; only the result is allocated.
#include "oe_engine/message_fields.h"

#include "platform/ascii.h"

namespace ostrella::oe {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// The tags are the ones these scans have always logged under (the project
// part names the Outlook library they were first written for); log readers
// search for them as they stand.
constexpr std::string_view kTagGetFrom = "OstrellaUtilOutlook.UtilityOE.GetFrom";
constexpr std::string_view kTagGetTo = "OstrellaUtilOutlook.UtilityOE.GetTo";
constexpr std::string_view kTagGetFullSubjectLine = "OstrellaUtilOutlook.UtilityOE.GetFullSubjectLine";
constexpr std::string_view kTagGetDate = "OstrellaUtilOutlook.UtilityOE.GetDate";
constexpr std::string_view kTagGetHeaders = "OstrellaUtilOutlook.UtilityOE.GetHeaders";
constexpr std::string_view kTagGetBody = "OstrellaUtilOutlook.UtilityOE.getBody";

// Finds the first examined line that starts with `label` (upper case,
// compared without regard to ASCII case); false when none does. An examined
// line is one followed by CRLF. The number of lines is not limited: a 16-bit
// counter would lose the body of a long message.
bool findLine(std::string_view message, std::string_view label, std::string_view& line) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = message.find(kCrLf, start);
    if (end == std::string_view::npos) return false;
    if (end - start >= label.size() && ascii::equalsIgnoreCase(message.substr(start, label.size()), label)) {
      line = message.substr(start, end - start);
      return true;
    }
    start = end + kCrLf.size();
  }
}

// Trims spaces only (tabs stay), as the scans always have.
std::string trimSpaces(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

std::string addressOfFirst(std::string_view message, std::string_view label) {
  std::string_view line;
  if (!findLine(message, label, line)) return {};
  const std::string upper = ascii::upper(line);
  const auto open = upper.find('<');
  const auto close = upper.find('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return upper.substr(open + 1, close - open - 1);
  }
  return trimSpaces(ascii::replaceAll(upper, label, ""));
}

// Position just after the first empty examined line, or npos when there is
// none. Every "\r\n" is a separator ("\r\n" cannot overlap itself), so an
// empty line is either a text starting with CRLF or a CRLFCRLF.
std::size_t bodyStart(std::string_view message) {
  if (message.substr(0, 2) == kCrLf) return 2;
  const auto pos = message.find("\r\n\r\n");
  return pos == std::string_view::npos ? pos : pos + 4;
}

// Whether a header line opens a field named "Subject" (ASCII case ignored,
// blanks before the colon allowed, as RFC 5322's obsolete syntax has it).
bool isSubjectField(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return ascii::equalsIgnoreCase(name, "Subject");
}

}  // namespace

std::size_t subjectFieldEnd(std::string_view message) {
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find(kCrLf, start);
    if (end == std::string_view::npos || end == start) return std::string_view::npos;  // no line, or the empty one
    if (isSubjectField(message.substr(start, end - start))) return end;
    start = end + kCrLf.size();
  }
}

std::size_t headerEnd(std::string_view message) {
  const std::size_t body = bodyStart(message);
  if (body != std::string_view::npos) return body - kCrLf.size();
  const std::size_t last = message.rfind(kCrLf);
  return last == std::string_view::npos ? 0 : last + kCrLf.size();
}

std::string GetFrom(std::string_view message) {
  return internal::guarded(kTagGetFrom, [&] { return addressOfFirst(message, "FROM:"); });
}

std::string GetTo(std::string_view message) {
  return internal::guarded(kTagGetTo, [&] { return addressOfFirst(message, "TO:"); });
}

std::string GetFullSubjectLine(std::string_view message) {
  return internal::guarded(kTagGetFullSubjectLine, [&] {
    std::string_view line;
    return findLine(message, "SUBJECT:", line) ? std::string(line) : std::string();
  });
}

std::string GetDate(std::string_view message) {
  return internal::guarded(kTagGetDate, [&] {
    std::string_view line;
    if (!findLine(message, "DATE: ", line)) return std::string();
    return trimSpaces(ascii::replaceAll(ascii::upper(line), "DATE: ", ""));
  });
}

std::string GetHeaders(std::string_view message) {
  return internal::guarded(kTagGetHeaders, [&] {
    const std::size_t start = bodyStart(message);
    if (start == std::string_view::npos || start == 2) return std::string();
    // The header lines are the text before the CRLFCRLF; each gets a leading
    // LF in place of the CRLF that ended the line before it.
    const std::string_view header = message.substr(0, start - 4);
    std::string out;
    out.reserve(header.size() + 1);
    std::size_t from = 0;
    for (;;) {
      out.push_back('\n');
      const std::size_t end = header.find(kCrLf, from);
      if (end == std::string_view::npos) break;
      out.append(header.substr(from, end - from));
      from = end + kCrLf.size();
    }
    out.append(header.substr(from));
    return out;
  });
}

std::string_view bodyOf(std::string_view message) {
  const std::size_t start = bodyStart(message);
  if (start == std::string_view::npos) return {};
  // The examined lines after the empty one, each with its CRLF, are the
  // text from there up to the end of the last CRLF.
  const std::size_t end = message.rfind(kCrLf) + kCrLf.size();
  return end > start ? message.substr(start, end - start) : std::string_view();
}

std::string GetBody(std::string_view message) {
  return internal::guarded(kTagGetBody, [&] { return std::string(bodyOf(message)); });
}

}  // namespace ostrella::oe
