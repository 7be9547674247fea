// Tests of the message parser: what each operation finds and leaves out, the
// trailing element, and the automation class.
#include "common/message_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/automation.h"

namespace ostrella {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Findings without the trailing element, which is checked to be there.
std::vector<std::string> findings(std::vector<std::string> result) {
  // Every operation's result ends with an empty string. The early return keeps back() off an empty
  // vector after the failure has been recorded.
  EXPECT_FALSE(result.empty());
  if (result.empty()) return result;
  EXPECT_EQ(result.back(), "");
  result.pop_back();
  return result;
}

// One table row: a trace name, the input, and the findings expected before the trailing empty
// element.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

// Takes a plain function pointer, which fits the static members HeaderAddresses and BodyDomains
// because each maps a string_view to a vector of strings.
void expectFindings(std::vector<std::string> (*operation)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(findings(operation(c.input)), ElementsAreArray(c.want));
  }
}

// The trailing empty element is there even when nothing is found: for empty input, for a header
// with no address, and after a real finding.
TEST(HeaderAddressesTest, TrailingElement) {
  EXPECT_THAT(MessageParser::HeaderAddresses(""), ElementsAre(""));
  EXPECT_THAT(MessageParser::HeaderAddresses("\nSubject: hi"), ElementsAre(""));
  EXPECT_THAT(MessageParser::HeaderAddresses("\nReceived: from x ([8.8.8.8])"), ElementsAre("8.8.8.8", ""));
}

TEST(HeaderAddressesTest, Cases) {
  expectFindings(&MessageParser::HeaderAddresses, {
      {"received line", "\nReceived: from mx.example.net (mx.example.net [93.184.216.34]) by mail.example.org",
       {"93.184.216.34"}},
      {"order of first appearance, each once",
       "\nReceived: from a ([81.2.69.142]) by b\nReceived: from c ([1.1.1.1]) by d\nX-Originating-IP: [81.2.69.142]",
       {"81.2.69.142", "1.1.1.1"}},
      {"CRLF lines and folded lines",
       "Received: from a\r\n\tby b (8.8.4.4);\r\nX-Sender-IP: 9.9.9.9\r\n", {"8.8.4.4", "9.9.9.9"}},
      {"bounds of each part", "\nX: 0.0.0.1 1.0.0.0 255.255.255.254 1.2.3.256 256.1.1.1", {"1.0.0.0"}},
      {"longer number", "\nX: 11.22.33.444 11.22.33.44", {"11.22.33.44"}},
      {"longer dotted string", "\nX: 1.2.3.4.5 6.7.8.9.in-addr.arpa 5.6.7.8.", {"5.6.7.8"}},
      {"tail of a rejected string not reread", "\nX: 12.13.14.15.16", {}},
      {"version with a letter before", "\nX: v1.2.3.4 build.5.6.7.8 rel-9.10.11.12 id_1.1.1.1", {}},
      {"leading zeros", "\nX: 010.8.8.8 8.08.8.8", {}},
      {"letters after", "\nX: 8.8.8.8a 8.8.8.8_x", {}},
      {"brackets, ports, mapped IPv6",
       "\nReceived: from x ([IPv6:::ffff:8.8.8.8]:25) (helo=1.1.1.1) <9.9.9.9>", {"8.8.8.8", "1.1.1.1", "9.9.9.9"}},
      {"software fields not read",
       "\nX-Mailer: Foo 2.1.0.3\nUser-Agent: Bar 1.1.1.1\nX-MimeOLE: Produced 6.0.3.1\nX-Ip: 4.4.4.4",
       {"4.4.4.4"}},
      {"software field folded", "\nX-Mailer: Foo\n 2.1.0.3\nX-Ip: 4.4.4.4", {"4.4.4.4"}},
      {"8-bit bytes and NUL around", std::string("\nX: \xff" "8.8.8.8\0 \x80", 15), {"8.8.8.8"}},
  });
}

// The scan skips letters eight bytes at a time: an address is found at any
// offset, after any byte.
TEST(HeaderAddressesTest, FoundAtEveryOffset) {
  // The fillers are a letter, two 8-bit bytes, two punctuation marks and a space. Offsets 0 to 19
  // span more than two eight-byte strides, so the address starts at every position within a
  // stride.
  for (const char* filler : {"a", "\xb0", "\xb9", "/", ":", " "}) {
    for (int offset = 0; offset < 20; ++offset) {
      std::string header = "\nX:";
      for (int i = 0; i < offset; ++i) header += filler;
      header += " 8.8.4.4 and 9.9.9.9";
      SCOPED_TRACE(header);
      EXPECT_THAT(findings(MessageParser::HeaderAddresses(header)), ElementsAre("8.8.4.4", "9.9.9.9"));
    }
  }
}

// Addresses that say nothing about the sender and leak the reader's network.
TEST(HeaderAddressesTest, LeavesOutSpecialRanges) {
  struct {
    const char* address;
    bool reported;
  } cases[] = {
      {"0.1.2.3", false},        {"10.0.0.1", false},       {"10.255.255.255", false}, {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.63.255.255", true}, {"100.128.0.0", true},     {"127.0.0.1", false},
      {"169.254.1.1", false},    {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.15.255.255", true},
      {"172.32.0.0", true},      {"192.0.0.8", false},      {"192.0.2.1", false},      {"192.88.99.1", false},
      {"192.168.1.1", false},    {"198.18.0.1", false},     {"198.19.255.255", false}, {"198.20.0.0", true},
      {"198.51.100.7", false},   {"203.0.113.9", false},    {"224.0.0.1", false},      {"239.255.255.255", false},
      {"240.0.0.1", false},      {"255.255.255.255", false}, {"223.255.255.255", true}, {"8.8.8.8", true},
      {"192.0.3.1", true},       {"192.169.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The address sits in brackets in a Received line, where a public address is otherwise always
    // found.
    const auto found = findings(MessageParser::HeaderAddresses(std::string("\nReceived: from x [") + c.address + "]"));
    // Only the count is checked: one finding when reported, none when the range is left out.
    EXPECT_EQ(found.size(), c.reported ? 1u : 0u);
  }
}

// The trailing empty element follows the domains in bodies as in headers.
TEST(BodyDomainsTest, TrailingElement) {
  EXPECT_THAT(MessageParser::BodyDomains(""), ElementsAre(""));
  EXPECT_THAT(MessageParser::BodyDomains("no links here.\r\n"), ElementsAre(""));
  EXPECT_THAT(MessageParser::BodyDomains("see http://example.com\r\n"), ElementsAre("example.com", ""));
}

TEST(BodyDomainsTest, Cases) {
  expectFindings(&MessageParser::BodyDomains, {
      {"schemes", "http://a.example.com/x https://b.example.net ftp://files.example.org/f\r\n",
       {"example.com", "example.net", "example.org"}},
      {"registrable domain", "http://www.mail.example.co.uk/ and https://x.y.example.com.au\r\n",
       {"example.co.uk", "example.com.au"}},
      {"each once, first appearance",
       "http://b.example.net http://a.example.com http://www.example.net/other\r\n", {"example.net", "example.com"}},
      {"lower case", "HTTP://WWW.EXAMPLE.COM/PATH\r\n", {"example.com"}},
      {"www without scheme", "Visit www.shop.example.de today, or (www.example.fr).\r\n",
       {"example.de", "example.fr"}},
      {"www inside a word is none", "awww.example.com foo-www.example.net\r\n", {}},
      {"e-mail addresses", "Write to sales@example.com or <info@mail.example.org>.\r\n",
       {"example.com", "example.org"}},
      {"href and src without scheme",
       "<a href=\"//cdn.example.com/a\">x</a><img src='//img.example.net/p.gif'><a href=\"page.html\">\r\n",
       {"example.com", "example.net"}},
      {"user information dropped", "http://www.bank.example.com@evil.example.net/login\r\n", {"example.net"}},
      {"port dropped", "http://example.com:8080/x\r\n", {"example.com"}},
      {"IP hosts kept as they are", "http://93.184.216.34/x http://[::1]/ http://10.0.0.1/\r\n",
       {"93.184.216.34", "10.0.0.1"}},
      {"numeric hosts as browsers read them", "http://0x5db8d822/ http://1572395042/ http://0135.0270.0330.042/\r\n",
       {"93.184.216.34"}},
      {"IDN to ASCII", "http://www.B\xc3\xbc" "cher.de http://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/\r\n",
       {"xn--bcher-kva.de", "xn--e1afmkfd.xn--p1ai"}},
      {"full-width stop", "http://example\xef\xbc\x8e" "com/\r\n", {"example.com"}},
      {"typographic quotes end a host", "\xe2\x80\x9cwww.example.com\xe2\x80\x9d and \xc2\xab" "http://example.net\xc2\xbb\r\n",
       {"example.com", "example.net"}},
      {"percent escapes in a host", "http://%77%77%77.example.com/\r\n", {"example.com"}},
      {"escaped redirect target", "https://track.example.com/r?u=https%3A%2F%2Fshop.example.net%2Fa&x=1\r\n",
       {"example.com", "example.net"}},
      {"twice escaped target", "http://t.example.com/?to=http%253A%252F%252Fwww.example.org%252F\r\n",
       {"example.com", "example.org"}},
      {"plain nested target", "http://t.example.com/click?url=http://final.example.org/\r\n",
       {"example.com", "example.org"}},
      {"backslashes", "http:\\\\example.com\\x\r\n", {"example.com"}},
      {"unknown top-level domain", "http://intranet.local/ www.example.invalidtld x@file.txt\r\n", {}},
      {"public suffix alone", "http://co.uk/ http://github.io/\r\n", {}},
      {"private suffix", "http://someone.github.io/x\r\n", {"someone.github.io"}},
      {"one label", "http://localhost/ http://printer/\r\n", {}},
      {"trailing dot", "See http://example.com./ and www.example.net.\r\n", {"example.com", "example.net"}},
      {"no scheme, no www: not a link", "example.com and shop.example.net\r\n", {}},
      {"CSS at-rule is no address", "<style>@media screen { }</style>\r\n", {}},
      {"retina image name is no address", "logo@2x.png\r\n", {}},
  });
}

// DOCTYPE and xmlns URLs and the text of an ordinary comment are not scanned. A conditional
// comment starting "<!--[if" is scanned, and a comment never closed hides nothing after it.
TEST(BodyDomainsTest, LeavesOutMarkupThatIsNoLink) {
  expectFindings(&MessageParser::BodyDomains, {
      {"DOCTYPE",
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
       "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n<a href=\"http://example.com\">x</a>\r\n",
       {"example.com"}},
      {"XML namespaces",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:v=\"urn:schemas-microsoft-com:vml\"\r\n"
       " xmlns:o='http://schemas.microsoft.com/office/2004/12/omml'>\r\n<a href=http://example.com>x</a>\r\n",
       {"example.com"}},
      {"comment", "<!-- http://hidden.example.net -->\r\n<a href=\"http://example.com\">\r\n", {"example.com"}},
      {"conditional comment is shown", "<!--[if mso]><v:roundrect href=\"http://example.com\"><![endif]-->\r\n",
       {"example.com"}},
      {"unclosed comment hides nothing", "<!-- http://example.com\r\n", {"example.com"}},
  });
}

// These run the whole path through BodyPartReader and decodeSegment. The expected lists also show
// what is skipped: the image/png part is passed over, so example.org can come only from the
// epilogue line.
TEST(BodyDomainsTest, UndoesWhatHidesLinks) {
  expectFindings(&MessageParser::BodyDomains, {
      {"quoted-printable soft breaks and escapes",
       "<a href=3D\"http://www.exam=\r\nple.com/x\">Click</a> www=2Eexample=2Enet\r\n", {"example.com", "example.net"}},
      {"HTML references",
       "<a href=\"http&#58;&#x2F;&#47;www&period;example&#46;com\">x</a> sales&#64;example.net &amp; "
       "http&colon;&sol;&sol;example&period;org\r\n",
       {"example.com", "example.net", "example.org"}},
      {"undeclared base64 body",
       "aHR0cDovL3d3dy5leGFtcGxlLmNvbS9wYXRoIGFuZCBtb3JlIHRleHQgaGVyZSB0byBmaWxsIGEg\r\n"
       "bGluZSBodHRwOi8vZXhhbXBsZS5uZXQ=\r\n",
       {"example.com", "example.net"}},
      {"multipart with base64 and quoted-printable parts",
       "This is a multi-part message in MIME format.\r\n"
       "------=_Part_1\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "\r\n"
       "VmlzaXQgaHR0cDovL3Nob3AuZXhhbXBsZS5jb20vIG5vdw==\r\n"
       "------=_Part_1\r\n"
       "Content-Type: text/html;\r\n"
       "\tcharset=\"utf-8\"\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n"
       "\r\n"
       "<a href=3D\"http://www.example.n=\r\n"
       "et/\">x</a>\r\n"
       "------=_Part_1\r\n"
       "Content-Type: image/png; name=\"x.png\"\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "\r\n"
       "aHR0cDovL2ltYWdlLmV4YW1wbGUub3JnLw==\r\n"
       "------=_Part_1--\r\n"
       "epilogue www.example.org\r\n",
       {"example.com", "example.net", "example.org"}},
      {"nested multipart declared by its boundary parameter",
       "--outer\r\n"
       "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
       "\r\n"
       "--inner\r\n"
       "\r\n"
       "plain http://a.example.com\r\n"
       "--inner\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "\r\n"
       "aHR0cDovL2IuZXhhbXBsZS5uZXQ=\r\n"
       "--inner--\r\n"
       "--outer--\r\n",
       {"example.com", "example.net"}},
  });
}

// An empty result means there is no registrable domain: a public suffix or single label alone, an
// empty label, a label starting with "-", an unknown or all-digit last label. Numeric hosts in
// hex, as one 32-bit number or as "8.526344" become dotted decimal, and "0x" reads as zero. An
// underscore in a lower label is accepted. Bytes that are not UTF-8 give empty, while a valid
// non-ASCII label below the registrable part does not matter.
TEST(RegistrableDomainTest, Cases) {
  struct {
    const char* host;
    const char* want;
  } cases[] = {
      {"www.mail.example.co.uk", "example.co.uk"}, {"Example.COM", "example.com"}, {"example.com.", "example.com"},
      {"co.uk", ""}, {"com", ""}, {"localhost", ""}, {"a..example.com", ""}, {"-a.example.com", ""},
      {"a_b.example.com", "example.com"}, {"example.notatld", ""}, {"8.8.8.8", "8.8.8.8"}, {"0x8.0x8.0x8.0x8", "8.8.8.8"},
      {"134744072", "8.8.8.8"}, {"8.526344", "8.8.8.8"}, {"1.2.3.4.5", ""}, {"256.1.1.1", ""}, {"example.123", ""},
      {"1.example.com", "example.com"}, {"0x", "0.0.0.0"}, {"\xe2\x98\x83.example.com", "example.com"},
      {"\xff\xfe.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(message_parser::registrableDomain(c.host), c.want);
  }
}

// The class is reached by both its class identifier and its ProgId. Member names match regardless
// of case, as "bodydomains" shows. Results come back as a string array that keeps the trailing
// empty element.
TEST(MessageParserClassTest, ByClassIdentifierAndProgId) {
  registerMessageParserClass();
  for (std::string_view name : {kMessageParserClsid, kMessageParserProgId}) {
    SCOPED_TRACE(name);
    auto object = automation::createObject(name);
    ASSERT_TRUE(object.ok()) << object.error().message;
    auto addresses = (*object)->call("HeaderAddresses", {"\nReceived: from x ([8.8.8.8])"});
    ASSERT_TRUE(addresses.ok());
    ASSERT_EQ(addresses->type(), automation::Variant::Type::kStringArray);
    EXPECT_THAT(addresses->asStringArray(), ElementsAre("8.8.8.8", ""));
    auto domains = (*object)->call("bodydomains", {"http://www.example.com/\r\n"});
    ASSERT_TRUE(domains.ok());
    EXPECT_THAT(domains->asStringArray(), ElementsAre("example.com", ""));
  }
  auto object = automation::createObject(kMessageParserProgId);
  ASSERT_TRUE(object.ok());
  // The created object must implement automation::Dispatch; ASSERT_NE stops the test before
  // memberNames() could be called through null.
  const auto* dispatch = dynamic_cast<automation::Dispatch*>(object->get());
  ASSERT_NE(dispatch, nullptr);
  // Exactly two members are exposed, in this order.
  EXPECT_THAT(dispatch->memberNames(), ElementsAre("HeaderAddresses", "BodyDomains"));
  // A call without its string argument fails rather than returning an empty array.
  EXPECT_FALSE((*object)->call("BodyDomains", {}).ok());
}

}  // namespace
}  // namespace ostrella
