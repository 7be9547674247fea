// The reference gateway's SOAP face: its service description, the request
// reader and the three operations, dispatched from one table.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/vote_store.h"
#include "platform/result.h"

namespace ostrella::gateway {

inline constexpr std::string_view kServicePath = "/gateway/optoutnotifier.asmx";
inline constexpr std::string_view kServiceNamespace = "urn:ostrella:gateway";

struct ServiceOptions {
  // Distinct members whose spam votes make a source spam.
  int minMembers = 1;
  // Reports (spam and not-spam) one member identifier and one client
  // address may send per window; more get a soap:Client fault.
  ReportLimits limits{.perMember = 100, .perAddress = 1000, .windowSeconds = 3600};
};

// An HTTP answer: SOAP 1.1 sends faults with status 500.
struct SoapReply {
  int status = 200;
  std::string body;
};

// A request as read from its envelope: the operation (the body's element)
// and its parameters by local name, in document order.
struct SoapRequest {
  std::string operation;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Reads a request envelope. A document type declaration, a missing
// envelope or body, or a body without an element is an error.
Result<SoapRequest> parseRequest(std::string_view xml);

// Reads a query list: values in apostrophes (an apostrophe inside written
// twice, as SQL does) or bare, separated by commas; blanks around values are
// skipped. "" is an empty list. A missing comma or closing apostrophe is an
// error.
Result<std::vector<std::string>> parseSourceList(std::string_view list);

// The member identifier and the sources (header IP addresses, then body
// domains, as the suite's message parser finds them) of a report text:
// header "\n[MEMBERID:" id "]\n" body. A text without the marker is an error.
struct Report {
  std::string member;
  std::vector<std::string> sources;
};
Result<Report> readReport(std::string_view text);

// A fault envelope ("soap:Client" for the caller's mistakes, "soap:Server"
// for the service's) with status 500.
SoapReply faultReply(std::string_view code, std::string_view text);

class SoapService {
 public:
  SoapService(VoteStore& store, ServiceOptions options);

  // The WSDL 1.1 description, its SOAP 1.1 port at `endpoint`.
  std::string description(std::string_view endpoint) const;
  // Answers one request envelope from `client` (its address, "" when
  // unknown). Malformed XML, an unknown operation, a malformed list and a
  // report over the rate limits get a fault and change nothing.
  SoapReply handle(std::string_view requestXml, std::string_view client = "");

 private:
  VoteStore& store_;
  ServiceOptions options_;
};

}  // namespace ostrella::gateway
