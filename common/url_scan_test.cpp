// Tests of the link host scanner: what it reports, from which kind of link.
#include "common/url_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrella::url_scan {
namespace {

using Found = std::vector<std::pair<std::string, Source>>;

// Scans the whole text and returns every reported host with its source, in the order the scanner
// reports them.
Found scanAll(std::string_view text) {
  Found found;
  UrlScanner scanner(text);
  std::string host;
  Source source;
  while (scanner.next(host, source)) found.emplace_back(host, source);
  // A call after the end must also return false, as next() promises.
  EXPECT_FALSE(scanner.next(host, source)) << "stays at the end";
  return found;
}

TEST(UrlScannerTest, Cases) {
  struct {
    const char* name;
    std::string text;
    Found want;
  } cases[] = {
      {"scheme URL", "go http://Host.Example.com/x", {{"Host.Example.com", Source::kUrl}}},
      {"slashes of either kind, any number", "https:\\\\a.com ftp:////b.com", {{"a.com", Source::kUrl}, {"b.com", Source::kUrl}}},
      {"one slash is no URL", "http:/a.com mailto:x", {}},
      {"other schemes are no URL", "file://c/x gopher://g.com", {}},
      {"user information and port", "http://u:p@h.com:81/", {{"h.com", Source::kUrl}, {"h.com", Source::kEmail}}},
      {"last @ wins", "http://a.com@b.com@c.com/",
       {{"c.com", Source::kUrl}, {"b.com", Source::kEmail}, {"c.com", Source::kEmail}}},
      {"escaped scheme", "?u=http%3a%2f%2fT.com%2Fx&y", {{"T.com", Source::kEncodedUrl}}},
      {"escaped URL ends at an escaped delimiter", "?u=http%3A%2F%2Fa.com%3Fx%40b.com&y=%40c.com",
       {{"a.com", Source::kEncodedUrl}}},
      {"twice escaped scheme", "?u=https%253A%252F%252Fd.com%252F", {{"d.com", Source::kEncodedUrl}}},
      {"nested plain URL", "http://a.com/?r=http://b.com", {{"a.com", Source::kUrl}, {"b.com", Source::kUrl}}},
      {"href protocol-relative", "<a href = \"//a.com/x\">", {{"a.com", Source::kAttribute}}},
      {"src unquoted", "<img SRC=//b.com/p.gif>", {{"b.com", Source::kAttribute}}},
      {"other attribute", "<a data=\"//a.com\"> // c.com", {}},
      {"www", "(www.a.com) www.b.com", {{"www.a.com", Source::kWww}, {"www.b.com", Source::kWww}}},
      {"www after a letter", "xwww.a.com 1www.b.com", {}},
      {"www after a quote mark", "\xe2\x80\x9cwww.a.com\xe2\x80\x9d", {{"www.a.com", Source::kWww}}},
      {"www after a non-ASCII letter", "\xc3\xa9www.a.com", {}},
      {"address", "mail me: j.doe+x@mail.a.com.", {{"mail.a.com.", Source::kEmail}}},
      {"@ without local part", " @media {", {}},
      {"IDN host", "http://b\xc3\xbc" "cher.de/", {{"b\xc3\xbc" "cher.de", Source::kUrl}}},
      {"IDN full stop", "http://a\xe3\x80\x82" "com/", {{"a.com", Source::kUrl}}},
      {"no-break space ends a host", "www.a.com\xc2\xa0next", {{"www.a.com", Source::kWww}}},
      {"invalid UTF-8 ends a host", "www.a.com\xff\xfe", {{"www.a.com", Source::kWww}}},
      {"DOCTYPE skipped", "<!doctype html \"http://w3.org/x\"> http://a.com", {{"a.com", Source::kUrl}}},
      {"comment skipped", "<!-- http://a.com --> http://b.com", {{"b.com", Source::kUrl}}},
      {"unclosed comment hides nothing", "<!-- http://a.com", {{"a.com", Source::kUrl}}},
      {"unclosed DOCTYPE hides nothing", "<!DOCTYPE http://a.com", {{"a.com", Source::kUrl}}},
      {"conditional comment read", "<!--[if mso]> http://a.com <![endif]-->", {{"a.com", Source::kUrl}}},
      {"namespaces skipped", "<html xmlns=\"http://w3.org\" xmlns:o='http://ms.com'> http://a.com",
       {{"a.com", Source::kUrl}}},
      {"xmlns not an attribute", "text-xmlns=\"http://a.com\"", {{"a.com", Source::kUrl}}},
      {"empty host", "http://:80/ http://?q", {}},
      {"extra slashes, as browsers read them", "http:///path", {{"path", Source::kUrl}}},
  };
  // SCOPED_TRACE adds the case name to any failure message, since the cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanAll(c.text), c.want);
  }
}

// The 10000-letter host is cut by authorityLength at kMaxAuthority (512) raw bytes, well below
// kMaxHost. So the one reported host is at most 512 letters, and the assertion checks size < 513.
TEST(UrlScannerTest, HostReadsAreBounded) {
  const std::string longHost(10000, 'a');
  const auto found = scanAll("http://" + longHost + ".com/");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_LT(found[0].first.size(), kMaxAuthority + 1);
}

// An escape decodes only when two hex digits follow the "%". In "%%41" the first "%" stays as it
// is, and "%41" becomes "A", giving "%A". A lone "%", "%4" or "a%2" stays unchanged.
TEST(PercentDecodeTest, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"%41%2f%2F", "A//"}, {"%", "%"}, {"%4", "%4"}, {"%G1", "%G1"}, {"a%2", "a%2"}, {"%%41", "%A"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::percentDecode(c.in), c.want);
  }
}

TEST(HostOfAuthorityTest, Cases) {
  struct {
    const char* authority;
    int rounds;
    const char* want;
  } cases[] = {
      {"a.com", 1, "a.com"},          {"u@a.com:80", 1, "a.com"},    {"a.com%2Fpath", 1, "a.com"},
      {"a.com%252F", 1, "a.com"},     {"a.com%252Fx", 2, "a.com"},   {"%61.com", 1, "a.com"},
      {"a.com,b.com", 1, "a.com"},    {"u%40x@a.com", 1, "a.com"},   {"[::1]:80", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(internal::hostOfAuthority(c.authority, c.rounds), c.want);
  }
}

}  // namespace
}  // namespace ostrella::url_scan
