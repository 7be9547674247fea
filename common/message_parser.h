// The message parser: the network sources a message names, which the spam
// engines ask the reporting service about and report.
//
// Both operations return their findings in elements 0 to n-1 and one empty
// element after them (callers walk up to the upper bound minus one), so no
// findings is one empty element. Neither fails on any input, and both run in
// time linear in their input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrella {

class MessageParser {
 public:
  // Returns the public IPv4 addresses (dotted quads) in a header text, each
  // once in order of first appearance. Left out: numbers that are part of a
  // longer number, a longer dotted string or a version (the fields that name
  // software, such as X-Mailer and User-Agent, are not read), and addresses
  // of private, shared, loopback, link-local, multicast, reserved and
  // documentation ranges, which tell the service nothing and reveal the
  // reader's own network. Lines end at LF, with or without CR.
  static std::vector<std::string> HeaderAddresses(std::string_view header);

  // Returns the registrable domains (lower case, IDNs in ASCII form) of the
  // links a reader could follow in a body text, each once in order of first
  // appearance; IP-address hosts as dotted quads. Multipart bodies, transfer
  // encodings and HTML character references are decoded first.
  static std::vector<std::string> BodyDomains(std::string_view body);
};

// The class in the automation class table: members "HeaderAddresses" and
// "BodyDomains" in that order, each taking one string and returning a string
// array.
inline constexpr std::string_view kMessageParserProgId = "Ostrella.MessageParser";
inline constexpr std::string_view kMessageParserClsid = "{088AC302-48D1-4553-A3C3-0A963A127C22}";
void registerMessageParserClass();

namespace message_parser {

// Whether an IPv4 address (host order) is worth asking the service about:
// false for the special-purpose ranges of RFC 6890 and multicast.
bool isReportableAddress(std::uint32_t address);

// Returns what a link host stands for: its registrable domain (lower case,
// ASCII form), or its IPv4 address as a dotted quad when it is one in any of
// the forms browsers accept ("0x7f.1", "2130706433"); "" when it is no
// usable name (one label, unknown top-level domain, a public suffix itself,
// bad characters).
std::string registrableDomain(std::string_view host);

}  // namespace message_parser
}  // namespace ostrella
