// Finds the hosts of the links a reader could follow in decoded body text:
// http, https and ftp URLs (also with their "://" percent-encoded, as
// tracking redirects carry their target), "www." hosts without a scheme,
// protocol-relative href and src attributes, and the domains of e-mail
// addresses. XML namespace attributes, DOCTYPE declarations and plain HTML
// comments are skipped: nothing in them is a link.
//
// The scan is one forward pass. Every look-back and every host read is
// bounded by a constant, so the work is linear in the text for any bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrella::url_scan {

// Longest stretch of raw text read for one URL's authority. A host name is at
// most 253 bytes; the rest leaves room for user information and escapes.
inline constexpr std::size_t kMaxAuthority = 512;

// Where a host was found.
enum class Source { kUrl, kEncodedUrl, kWww, kAttribute, kEmail };

class UrlScanner {
 public:
  explicit UrlScanner(std::string_view text) : text_(text) {}

  // Finds the next host. Returns true with `host` set to the host as written
  // (percent escapes undone, not yet lower-cased or checked: it may be an IP
  // address, an IDN in UTF-8 or no valid name at all) and `source` to the
  // kind of link; returns false, and keeps returning false, at the end of
  // the text.
  bool next(std::string& host, Source& source);

 private:
  bool atScheme(std::size_t colon, std::string& host, Source& source);
  bool atEncodedScheme(std::size_t percent, std::string& host, Source& source);
  bool atDoubleSlash(std::size_t slash, std::string& host, Source& source);
  bool atWww(std::size_t w, std::string& host, Source& source);
  bool atAt(std::size_t at, std::string& host, Source& source);
  void skipMarkup(std::size_t lt);
  void skipNamespace(std::size_t x);

  // A forward search that remembers its last answer, so that many unclosed
  // "<!--" or "<!DOCTYPE" cost one search to the end, not one each.
  class ForwardSearch {
   public:
    explicit ForwardSearch(std::string_view needle) : needle_(needle) {}
    // Position of the first needle at or after `from` (npos: none); calls
    // must come with `from` not decreasing.
    std::size_t find(std::string_view text, std::size_t from);

   private:
    std::string_view needle_;
    std::size_t searchedFrom_ = std::string_view::npos;
    std::size_t found_ = std::string_view::npos;
  };

  std::string_view text_;
  std::size_t pos_ = 0;
  ForwardSearch commentEnd_{"-->"};
  ForwardSearch declarationEnd_{">"};
};

namespace internal {

// Replaces each %XX escape (hex, either case) by its byte; others stay.
std::string percentDecode(std::string_view s);

// Returns the host of an authority as written after "//": the part after
// the last "@" (user information dropped), without a port, cut at the first
// byte that cannot be part of a host name. Percent escapes are undone
// `decodeRounds` times first.
std::string hostOfAuthority(std::string_view authority, int decodeRounds);

}  // namespace internal
}  // namespace ostrella::url_scan
