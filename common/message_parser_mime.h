// The decoding half of the body scan: splits a body into the text a reader
// sees (the parts of a multipart body, their transfer encodings undone) and
// undoes the escapes that hide links in it.
//
// The body text comes without the message header, so the outermost boundary
// and transfer encoding are not declared: a line "--token" followed by a
// "Content-..." header line opens a part, and an undeclared body is decoded
// as quoted-printable or base64 when it plainly is that.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrella::message_parser {

enum class TransferEncoding {
  kUndeclared,       // outside any part: decoded when it looks encoded
  kIdentity,         // 7bit, 8bit, binary
  kQuotedPrintable,
  kBase64,
};

// A stretch of the body holding one part's content (or the text outside
// the parts), still in its transfer encoding.
struct BodySegment {
  std::string_view text;
  TransferEncoding encoding = TransferEncoding::kUndeclared;
};

// Walks the parts of a body in order. Parts that are not text (images,
// applications, audio, video) are passed over: their bytes hold no links a
// reader sees, and base64 of an image decodes to noise.
class BodyPartReader {
 public:
  explicit BodyPartReader(std::string_view body) : body_(body) {}

  // Returns the next segment to scan, true; false once the body is done.
  // Empty segments are never returned.
  bool next(BodySegment& segment);

 private:
  struct Line {
    std::string_view text;  // without its line end
    std::size_t begin = 0;  // offsets in body_
    std::size_t end = 0;    // after the line end
  };
  bool readLine(std::size_t at, Line& line) const;
  bool isBoundary(std::string_view token) const;
  bool opensPart(const Line& line) const;
  void readPartHeaders();

  std::string_view body_;
  std::size_t pos_ = 0;            // start of the next unread line
  std::size_t segmentStart_ = 0;   // start of the pending segment
  TransferEncoding encoding_ = TransferEncoding::kUndeclared;
  bool skipping_ = false;          // the pending segment is not text
  std::vector<std::string> boundaries_;
};

// Decodes the segment's transfer encoding (an undeclared one when it looks
// encoded) and then the HTML character references in it.
std::string decodeSegment(const BodySegment& segment);

// Quoted-printable (RFC 2045): soft line breaks removed, "=XX" (hex in
// either case) replaced by its byte; a "=" not followed by hex stays.
std::string decodeQuotedPrintable(std::string_view text);

// Base64 (RFC 2045): bytes outside the alphabet are ignored; a trailing
// group of 2 or 3 characters gives its 1 or 2 bytes.
std::string decodeBase64(std::string_view text);

// HTML character references: decimal and hexadecimal ones (to UTF-8, with
// or without the ";") and the named ones that can spell a link.
std::string decodeHtmlReferences(std::string_view text);

// Whether an undeclared text is quoted-printable: it has a soft line break
// or an "=XX" escape with upper-case hex.
bool looksQuotedPrintable(std::string_view text);

// Whether an undeclared text is base64: only alphabet and line breaks, lines
// of equal length (the last may be shorter), at least one full line.
bool looksBase64(std::string_view text);

}  // namespace ostrella::message_parser
