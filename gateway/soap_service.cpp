// The gateway's operations over SOAP 1.1 document/literal.
#include "gateway/soap_service.h"

#include <pugixml.hpp>
#include <sstream>

#include "common/message_parser.h"
#include "common/soap_client.h"
#include "common/xml_nodes.h"
#include "platform/ascii.h"

namespace ostrella::gateway {

namespace {

constexpr std::string_view kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view kWsdlSoapNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr std::string_view kSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
constexpr std::string_view kHttpTransport = "http://schemas.xmlsoap.org/soap/http";
constexpr std::string_view kMemberMarker = "[MEMBERID:";

using xml::firstElement;
using xml::localName;
using xml::textOf;

// Whether `node` is an element `local` in the SOAP envelope namespace.
bool isEnvelopeElement(pugi::xml_node node, std::string_view local) {
  return xml::is(node, soap::kEnvelopeNamespace, local);
}

// format_raw writes no indentation or line breaks, so the saved text is one line and no whitespace
// is added around element text.
std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  // Literal CRs would come back as LFs; see buildRequest in the client.
  return ascii::replaceAll(out.str(), "\r", "&#13;");
}

// An envelope with an empty body; returns the body.
pugi::xml_node newEnvelope(pugi::xml_document& doc) {
  // The declaration is appended first so it comes before the envelope element in the saved output.
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  // Here the soap prefix means the SOAP envelope namespace. It is used for Envelope, Body and
  // Fault only; a response element declares the service namespace itself in handle.
  auto envelope = doc.append_child("soap:Envelope");
  envelope.append_attribute("xmlns:soap") = std::string(soap::kEnvelopeNamespace).c_str();
  return envelope.append_child("soap:Body");
}

// The parameters of a request by name; a missing one reads as "".
class Arguments {
 public:
  // Only a reference to the request is kept, so an Arguments must not outlive it; handle builds
  // one as a temporary for a single handler call.
  explicit Arguments(const SoapRequest& request) : request_(request) {}
  // A linear search that returns the first pair with this name, so a repeated parameter yields its
  // first occurrence. An absent name yields an empty view, so handlers treat absent and empty
  // alike: for example, a missing queryList parses as an empty list. A returned view points into
  // the request's own strings.
  std::string_view operator[](std::string_view name) const {
    for (const auto& [key, value] : request_.parameters) {
      if (key == name) return value;
    }
    return {};
  }

 private:
  const SoapRequest& request_;
};

// What a handler works with: the store, the settings and the caller.
struct Call {
  // Both references are borrowed from SoapService for one handler call; client is the caller's
  // address as passed to handle.
  VoteStore& store;
  const ServiceOptions& options;
  std::string_view client;
};

// What a handler answers: a result text, or a fault of the caller.
using Handler = Result<std::string> (*)(const Call&, const Arguments&);

// One row per operation. description reads parameters to write the input elements in this order,
// but handlers look arguments up by name, so the order a caller sends does not matter. An empty
// resultType makes handle omit the Result element and makes description write an empty response
// type.
struct OperationEntry {
  std::string_view name;
  std::vector<std::string_view> parameters;
  std::string_view resultType;  // "" for an operation without a result
  Handler handler;
};

// A report over the rate limits is the caller's fault.
Status rateLimited(Status st) {
  // Only kBusy is rewritten, to kInvalidArgument, so handle answers it with soap:Client. The
  // store's message is kept after "rate limit: ". Success and every other error pass through
  // unchanged.
  if (st.ok() || st.error().code != Error::Code::kBusy) return st;
  return makeError(Error::Code::kInvalidArgument, "rate limit: " + st.error().message + "; try again later");
}

// A list parse error returns as kInvalidArgument and so becomes a soap:Client fault. The verdict
// comes from the store with options.minMembers, and is written as "true" or "false" to match the
// boolean result type.
Result<std::string> isItemSpam(const Call& call, const Arguments& args) {
  auto sources = parseSourceList(args["queryList"]);
  if (!sources) return sources.error();
  auto spam = call.store.isSpam(*sources, call.options.minMembers);
  if (!spam) return spam.error();
  return std::string(*spam ? "true" : "false");
}

Result<std::string> reportSpamByMemberID(const Call& call, const Arguments& args) {
  auto report = readReport(args["reportText"]);
  if (!report) return report.error();
  // The count is taken before the sources are moved into NewReport, because the move leaves
  // report->sources with no usable size.
  const std::size_t count = report->sources.size();
  // Here the member comes from the report text's marker line, not from a parameter; the recipient
  // is passed through as given.
  NewReport in{.member = report->member, .spam = true, .recipient = args["recipient"], .client = call.client,
               .sources = std::move(report->sources), .received = 0};
  // If the store refuses, the call ends with that error and no OK text; only kBusy is turned into
  // a caller's fault.
  if (auto st = rateLimited(call.store.record(in, call.options.limits)); !st) return st.error();
  return "OK: " + std::to_string(count) + " sources recorded";
}

// Records a not-spam report with an empty recipient. Its empty result text is never written,
// because the table gives ReportHAM no result type.
Result<std::string> ReportHAM(const Call& call, const Arguments& args) {
  auto sources = parseSourceList(args["queryList"]);
  if (!sources) return sources.error();
  NewReport in{.member = args["memberID"], .spam = false, .recipient = "", .client = call.client,
               .sources = std::move(*sources), .received = 0};
  if (auto st = rateLimited(call.store.record(in, call.options.limits)); !st) return st.error();
  return std::string();
}

const std::vector<OperationEntry>& operations() {
  // A function-local static is built once, on first use. Its order fixes the order of operations
  // in every section of description, and handle matches names against it exactly, including case.
  static const std::vector<OperationEntry> table = {
      {"isItemSpam", {"queryList"}, "boolean", isItemSpam},
      {"reportSpamByMemberID", {"recipient", "reportText"}, "string", reportSpamByMemberID},
      {"ReportHAM", {"memberID", "queryList"}, "", ReportHAM},
  };
  return table;
}

std::string tns(std::string_view local) { return "tns:" + std::string(local); }

}  // namespace

// parse_doctype makes pugixml keep a document type declaration as a node, so the loop below can
// find it and refuse the request instead of parsing past it.
Result<SoapRequest> parseRequest(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) {
    return makeError(Error::Code::kInvalidArgument, std::string("request is not well-formed XML: ") +
                                                        parsed.description());
  }
  // Only top-level nodes are checked, since a document type declaration can only stand in the
  // prolog.
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_doctype) {
      return makeError(Error::Code::kInvalidArgument, "document type declarations are refused");
    }
  }
  auto envelope = doc.document_element();
  // Matching is by namespace and local name, so any prefix works (the test uses e:), but the right
  // local names in another namespace are refused.
  if (!isEnvelopeElement(envelope, "Envelope")) {
    return makeError(Error::Code::kInvalidArgument, "request is not a SOAP 1.1 envelope");
  }
  pugi::xml_node body;
  // If several Body elements are present, the last one wins. With none, body stays a null node,
  // and the test "no body" shows that this ends in the no-operation error.
  for (auto c : envelope.children()) {
    if (isEnvelopeElement(c, "Body")) body = c;
  }
  auto call = firstElement(body);
  if (!call) return makeError(Error::Code::kInvalidArgument, "request has no operation in its SOAP body");
  SoapRequest request;
  // Only the local name is kept, so the operation element's own namespace is not checked; the test
  // sends ReportHAM in urn:any.
  request.operation = localName(call.name());
  for (auto p : call.children()) {
    // Text and other non-element children between parameters are ignored. A CR written as &#13;
    // comes back as a CR in the value.
    if (p.type() == pugi::node_element) request.parameters.emplace_back(localName(p.name()), textOf(p));
  }
  return request;
}

Result<std::vector<std::string>> parseSourceList(std::string_view list) {
  std::vector<std::string> sources;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < list.size() && isBlank(list[i])) ++i;
  };
  auto bad = [](std::string what) { return makeError(Error::Code::kInvalidArgument, "query list: " + what); };
  skipBlanks();
  // A list that is empty or all blanks is an empty list. Past this check at least one value is
  // required after every comma, so "'a'," fails.
  if (i == list.size()) return sources;
  while (true) {
    skipBlanks();
    std::string value;
    // A quoted value runs to a lone apostrophe, and two apostrophes stand for one: 'it''s' gives
    // it's. A quoted value may be empty, so '' gives "".
    if (i < list.size() && list[i] == '\'') {
      ++i;
      while (true) {
        if (i == list.size()) return bad("a value has no closing apostrophe");
        if (list[i] == '\'') {
          if (i + 1 < list.size() && list[i + 1] == '\'') {
            value += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += list[i++];
      }
    } else {
      // A bare value runs to the next comma or apostrophe, and its trailing blanks are trimmed
      // (leading ones were already skipped). In "a'b'" the value "a" ends at the apostrophe and
      // then fails the comma check.
      std::size_t start = i;
      while (i < list.size() && list[i] != ',' && list[i] != '\'') ++i;
      value = std::string(list.substr(start, i - start));
      while (!value.empty() && isBlank(value.back())) value.pop_back();
      // An empty bare value is an error, for example ",'a'" at offset 0 or "'a',,'b'" at offset 4.
      if (value.empty()) return bad("a value is missing at offset " + std::to_string(start));
    }
    sources.push_back(std::move(value));
    skipBlanks();
    if (i == list.size()) return sources;
    // After each value only the end or a comma may follow. "'a' 'b'" stops here with offset 4.
    if (list[i] != ',') return bad("',' expected at offset " + std::to_string(i));
    ++i;
  }
}

Result<Report> readReport(std::string_view text) {
  // The marker opens a line of its own; a header field cannot start with it.
  std::size_t marker = text.substr(0, kMemberMarker.size()) == kMemberMarker ? 0 : text.find("\n" + std::string(kMemberMarker));
  // A marker that is not at offset 0 and not right after a newline is ignored. In the test,
  // "[MEMBERID:fake]" inside a Subject line is skipped and the later line-opening marker is used.
  if (marker == std::string_view::npos) {
    return makeError(Error::Code::kInvalidArgument, "report text has no [MEMBERID:...] line");
  }
  std::string_view header = text.substr(0, marker);
  // When marker points at the newline, the search for '[' skips it and lands on the marker's own
  // bracket; idStart is then just past the colon.
  std::size_t idStart = text.find('[', marker) + kMemberMarker.size();
  std::size_t idEnd = text.find(']', idStart);
  if (idEnd == std::string_view::npos) {
    return makeError(Error::Code::kInvalidArgument, "report text has an unterminated [MEMBERID: marker");
  }
  // Exactly one '\n' after ']' is dropped; a CR before it, or any further blank line, stays part
  // of the body.
  std::string_view body = text.substr(idEnd + 1);
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  // The id may be empty: "[MEMBERID:]" gives an empty member and no sources.
  Report report{std::string(text.substr(idStart, idEnd - idStart)), {}};
  // The parser's arrays end with an element that carries no finding.
  auto take = [&report](const std::vector<std::string>& found) {
    // Written as i + 1 < size so that an empty array adds nothing instead of computing size - 1 on
    // zero.
    for (std::size_t i = 0; i + 1 < found.size(); ++i) report.sources.push_back(found[i]);
  };
  // Header addresses come before body domains, and this order is what the report's sources list
  // keeps.
  take(MessageParser::HeaderAddresses(header));
  take(MessageParser::BodyDomains(body));
  return report;
}

// faultcode and faultstring are unqualified children of soap:Fault. pugixml escapes their text
// when it is saved, and SOAP 1.1 requires status 500 for faults.
SoapReply faultReply(std::string_view code, std::string_view text) {
  pugi::xml_document doc;
  auto fault = newEnvelope(doc).append_child("soap:Fault");
  fault.append_child("faultcode").text().set(std::string(code).c_str());
  fault.append_child("faultstring").text().set(std::string(text).c_str());
  return {500, serialise(doc)};
}

// The options are copied into the service; the store is held by reference and must outlive the
// service.
SoapService::SoapService(VoteStore& store, ServiceOptions options) : store_(store), options_(options) {}

// Builds the WSDL section by section: types, messages, portType, binding, service. Each section
// loops over the same table, so the element, message and operation names line up.
std::string SoapService::description(std::string_view endpoint) const {
  const std::string ns(kServiceNamespace);
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  auto defs = doc.append_child("wsdl:definitions");
  defs.append_attribute("xmlns:wsdl") = std::string(kWsdlNamespace).c_str();
  defs.append_attribute("xmlns:soap") = std::string(kWsdlSoapNamespace).c_str();
  defs.append_attribute("xmlns:s") = std::string(kSchemaNamespace).c_str();
  defs.append_attribute("xmlns:tns") = ns.c_str();
  defs.append_attribute("targetNamespace") = ns.c_str();

  auto schema = defs.append_child("wsdl:types").append_child("s:schema");
  schema.append_attribute("elementFormDefault") = "qualified";
  schema.append_attribute("targetNamespace") = ns.c_str();
  for (const auto& op : operations()) {
    const std::string name(op.name);
    auto in = schema.append_child("s:element");
    in.append_attribute("name") = name.c_str();
    auto inSeq = in.append_child("s:complexType").append_child("s:sequence");
    for (auto p : op.parameters) {
      auto e = inSeq.append_child("s:element");
      // Every input element is optional, which matches Arguments reading an absent parameter as
      // "".
      e.append_attribute("minOccurs") = "0";
      e.append_attribute("maxOccurs") = "1";
      e.append_attribute("name") = std::string(p).c_str();
      e.append_attribute("type") = "s:string";
    }
    auto out = schema.append_child("s:element");
    out.append_attribute("name") = (name + "Response").c_str();
    auto outType = out.append_child("s:complexType");
    if (!op.resultType.empty()) {
      auto e = outType.append_child("s:sequence").append_child("s:element");
      e.append_attribute("minOccurs") = "1";
      e.append_attribute("maxOccurs") = "1";
      e.append_attribute("name") = (name + "Result").c_str();
      e.append_attribute("type") = ("s:" + std::string(op.resultType)).c_str();
    }
  }
  for (const auto& op : operations()) {
    const std::string name(op.name);
    // Each operation gets two messages. The SoapIn message points at the request element and the
    // SoapOut message at its Response element, each as a single part named parameters.
    for (auto [suffix, element] : {std::pair{"SoapIn", name}, std::pair{"SoapOut", name + "Response"}}) {
      auto message = defs.append_child("wsdl:message");
      message.append_attribute("name") = (name + suffix).c_str();
      auto part = message.append_child("wsdl:part");
      part.append_attribute("name") = "parameters";
      part.append_attribute("element") = tns(element).c_str();
    }
  }
  auto portType = defs.append_child("wsdl:portType");
  portType.append_attribute("name") = "OptOutNotifierSoap";
  for (const auto& op : operations()) {
    const std::string name(op.name);
    auto o = portType.append_child("wsdl:operation");
    o.append_attribute("name") = name.c_str();
    o.append_child("wsdl:input").append_attribute("message") = tns(name + "SoapIn").c_str();
    o.append_child("wsdl:output").append_attribute("message") = tns(name + "SoapOut").c_str();
  }
  auto binding = defs.append_child("wsdl:binding");
  binding.append_attribute("name") = "OptOutNotifierSoap";
  binding.append_attribute("type") = "tns:OptOutNotifierSoap";
  auto soapBinding = binding.append_child("soap:binding");
  soapBinding.append_attribute("transport") = std::string(kHttpTransport).c_str();
  for (const auto& op : operations()) {
    const std::string name(op.name);
    auto o = binding.append_child("wsdl:operation");
    o.append_attribute("name") = name.c_str();
    auto so = o.append_child("soap:operation");
    // The soapAction is the namespace, a slash and the name, for example
    // urn:ostrella:gateway/isItemSpam. handle never reads it and dispatches on the body's element
    // instead.
    so.append_attribute("soapAction") = (ns + "/" + name).c_str();
    so.append_attribute("style") = "document";
    o.append_child("wsdl:input").append_child("soap:body").append_attribute("use") = "literal";
    o.append_child("wsdl:output").append_child("soap:body").append_attribute("use") = "literal";
  }
  auto service = defs.append_child("wsdl:service");
  service.append_attribute("name") = "OptOutNotifier";
  auto port = service.append_child("wsdl:port");
  port.append_attribute("name") = "OptOutNotifierSoap";
  port.append_attribute("binding") = "tns:OptOutNotifierSoap";
  port.append_child("soap:address").append_attribute("location") = std::string(endpoint).c_str();
  return serialise(doc);
}

// A request that cannot be read gets soap:Client before any handler runs, so the store is
// untouched.
SoapReply SoapService::handle(std::string_view requestXml, std::string_view client) {
  auto request = parseRequest(requestXml);
  if (!request) return faultReply("soap:Client", request.error().message);
  for (const auto& op : operations()) {
    if (op.name != request->operation) continue;
    auto result = op.handler(Call{store_, options_, client}, Arguments(*request));
    if (!result) {
      // Only kInvalidArgument counts as the caller's mistake; every other error code becomes
      // soap:Server.
      bool callersFault = result.error().code == Error::Code::kInvalidArgument;
      return faultReply(callersFault ? "soap:Client" : "soap:Server", result.error().message);
    }
    pugi::xml_document doc;
    auto response = newEnvelope(doc).append_child((std::string(op.name) + "Response").c_str());
    // The service namespace is declared as the default, so Response and Result are qualified, as
    // elementFormDefault in the description requires.
    response.append_attribute("xmlns") = std::string(kServiceNamespace).c_str();
    if (!op.resultType.empty()) response.append_child((std::string(op.name) + "Result").c_str()).text().set(result->c_str());
    return {200, serialise(doc)};
  }
  // Reached only when no table row has this exact name.
  return faultReply("soap:Client", "unknown operation '" + request->operation + "'");
}

}  // namespace ostrella::gateway
