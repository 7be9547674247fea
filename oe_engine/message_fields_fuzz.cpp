// libFuzzer target: the six field scans on any bytes. GetHeaders and GetBody
// are checked against a plain line-by-line reading of their rules; the
// others against what their results must look like.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oe_engine/message_fields.h"

namespace {

// Splits the text into the pieces before each CRLF, as the scans read it; the piece after the last
// CRLF is dropped, so "a\r\nb" gives {"a"} and "ab" gives nothing.
std::vector<std::string_view> examinedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Counts only ASCII a to z: bytes above 127 may stay as they came, since the From, To and Date
// results are upper-cased in ASCII only.
bool hasLowerCase(const std::string& s) {
  for (char c : s) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = examinedLines(text);

  // The expected headers and body, built line by line: before the first empty line each line gets
  // a leading LF; after it each line gets its CRLF back.
  std::string headers;
  std::string body;
  bool inBody = false;
  bool headerDone = false;
  for (auto line : lines) {
    if (inBody) {
      body.append(line).append("\r\n");
    } else if (line.empty()) {
      inBody = true;
      headerDone = true;
    } else {
      headers.append("\n").append(line);
    }
  }
  // With no empty examined line GetHeaders gives "", so the lines gathered so far are thrown away;
  // the body is already "" then.
  if (!headerDone) headers.clear();
  if (ostrella::oe::GetHeaders(text) != headers) std::abort();
  if (ostrella::oe::GetBody(text) != body) std::abort();

  const std::string from = ostrella::oe::GetFrom(text);
  const std::string to = ostrella::oe::GetTo(text);
  const std::string date = ostrella::oe::GetDate(text);
  if (hasLowerCase(from) || hasLowerCase(to) || hasLowerCase(date)) std::abort();
  const std::string subject = ostrella::oe::GetFullSubjectLine(text);
  // GetFullSubjectLine returns the line unchanged, so a non-empty result must appear in the text
  // followed by its CRLF.
  if (!subject.empty() && text.find(subject + "\r\n") == std::string_view::npos) std::abort();
  return 0;
}
