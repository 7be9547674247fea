// SoapClient: libcurl transport, pugixml descriptions and envelopes.
#include "common/soap_client.h"

#include <curl/curl.h>
#include <proxy.h>

#include <map>
#include <sstream>
#include <pugixml.hpp>

#include "common/xml_nodes.h"
#include "platform/ascii.h"

namespace ostrella {

using ascii::equalsIgnoreCase;
using ascii::replaceAll;

namespace {

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Gate for every address this client fetches or posts to: MSSoapInit checks the description's
// address and parseDescription the endpoint, so file:, ftp:, relative paths and "" are refused
// before any transfer.
bool isWebAddress(std::string_view url) {
  return startsWithIgnoreCase(url, "http://") || startsWithIgnoreCase(url, "https://");
}

}  // namespace

namespace soap {
namespace {

using xml::firstElement;
using xml::is;
using xml::localName;
using xml::namespaceOf;
using xml::prefixOf;
using xml::textOf;

// Elements are matched by namespace URI through is(), never by prefix, so a description may bind
// these namespaces to any prefix it likes.
constexpr std::string_view kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view kWsdlSoapNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr std::string_view kSchemaNamespace = "http://www.w3.org/2001/XMLSchema";

// The first child element `ns`:`local` whose "name" attribute is `name`
// (any name when `name` is empty).
pugi::xml_node child(pugi::xml_node parent, std::string_view ns, std::string_view local,
                     std::string_view name = {}) {
  // A null node comes back when nothing matches; pugixml lets a null node be queried again, so
  // callers may chain child() calls and test only the last result.
  for (auto c : parent.children()) {
    if (is(c, ns, local) && (name.empty() || name == c.attribute("name").value())) return c;
  }
  return {};
}

// `text` from a peer made fit for one log line: control characters become
// blanks and the length is capped.
std::string forLog(std::string_view text) {
  // The cut happens before blanking, and "..." is added only when text was longer: 305 bytes give
  // the first 300 plus "...", exactly 300 give no marker.
  constexpr std::size_t kMax = 300;
  std::string out(text.substr(0, kMax));
  for (char& c : out) {
    // The unsigned cast keeps bytes from 0x80 up intact; only C0 controls and DEL become spaces,
    // so a CR or LF from the peer cannot start a new log line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() > kMax) out += "...";
  return out;
}

// Every description problem gets kInvalidArgument and this prefix; MSSoapInit keeps the code and
// puts the description's address in front.
Error descriptionError(std::string what) {
  return makeError(Error::Code::kInvalidArgument, "service description: " + std::move(what));
}

// targetNamespace views a string inside the pugixml document, so a Schema is only usable while
// that document lives, as it does throughout parseDescription.
struct Schema {
  pugi::xml_node node;
  std::string_view targetNamespace;
};

// Gathers xs:schema elements from every wsdl:types child in document order; readParameters takes
// the first one whose namespace and element both match.
std::vector<Schema> schemasOf(pugi::xml_node definitions) {
  std::vector<Schema> schemas;
  for (auto types : definitions.children()) {
    if (!is(types, kWsdlNamespace, "types")) continue;
    for (auto s : types.children()) {
      if (is(s, kSchemaNamespace, "schema")) schemas.push_back({s, s.attribute("targetNamespace").value()});
    }
  }
  return schemas;
}

// Reads the element that a message's (single) part names.
struct PartElement {
  std::string name;
  // The namespace URI bound to the element's prefix where the part appears, not the prefix itself.
  std::string ns;
};

// The message is found by the local name of the message attribute and only its first part is read;
// a part with type= instead of element= is refused. With element="tns:isItemSpam" the result is
// name "isItemSpam" plus the URI bound to tns.
Result<PartElement> partElement(pugi::xml_node definitions, pugi::xml_node io) {
  std::string_view messageName = localName(io.attribute("message").value());
  auto message = child(definitions, kWsdlNamespace, "message", messageName);
  if (!message) return descriptionError("message '" + std::string(messageName) + "' is missing");
  auto part = child(message, kWsdlNamespace, "part");
  if (!part || !part.attribute("element")) {
    return descriptionError("message '" + std::string(messageName) +
                            "' has no element part (only document/literal is supported)");
  }
  std::string_view qname = part.attribute("element").value();
  return PartElement{std::string(localName(qname)), std::string(namespaceOf(part, prefixOf(qname)))};
}

// Fills the parameter list of `op` from the schema element of its request.
Status readParameters(const std::vector<Schema>& schemas, Operation& op) {
  for (const auto& schema : schemas) {
    // Only a schema whose targetNamespace equals the request element's namespace can declare it,
    // so the others are skipped without error.
    if (schema.targetNamespace != op.elementNamespace) continue;
    auto element = child(schema.node, kSchemaNamespace, "element", op.requestElement);
    if (!element) continue;
    // Any value but "qualified", a missing attribute included, makes parameters unqualified; it is
    // set before the type is looked for so a parameterless operation carries it too.
    op.qualifiedParameters = std::string_view(schema.node.attribute("elementFormDefault").value()) == "qualified";
    auto type = child(element, kSchemaNamespace, "complexType");
    // Without an inline type, a type attribute names a complexType, looked up by local name in
    // this same schema only, as ReportHAM's tns:HamArgs is.
    if (!type && element.attribute("type")) {
      type = child(schema.node, kSchemaNamespace, "complexType", localName(element.attribute("type").value()));
    }
    if (!type) return Status();  // an operation without parameters
    // A complexType without a sequence gives a null node here, whose children() is empty, so the
    // operation ends with no parameters.
    auto sequence = child(type, kSchemaNamespace, "sequence");
    for (auto p : sequence.children()) {
      if (!is(p, kSchemaNamespace, "element")) continue;
      std::string_view name = p.attribute("name").value();
      // A parameter declared by reference takes the local name of its ref, e.g. ref="tns:who"
      // gives "who".
      if (name.empty()) name = localName(p.attribute("ref").value());
      if (name.empty()) return descriptionError("a parameter of '" + op.name + "' has no name");
      op.parameters.emplace_back(name);
    }
    return Status();
  }
  // Reached when no schema of that namespace declares the element, also when the description has
  // no schema at all.
  return descriptionError("schema element '" + op.requestElement + "' is missing");
}

}  // namespace

// Linear scan in binding order; when two operations differ only in case the earlier one is
// returned.
const Operation* ServiceDescription::find(std::string_view name) const {
  for (const auto& op : operations) {
    if (equalsIgnoreCase(op.name, name)) return &op;
  }
  return nullptr;
}

// Follows the description's links: service, first port with a SOAP 1.1 address, its binding by
// local name, that binding's port type, then each binding operation; the first problem ends
// parsing with an error and no partial result.
Result<ServiceDescription> parseDescription(std::string_view xml, std::string_view serviceName,
                                            std::string_view portName) {
  pugi::xml_document doc;
  // parse_doctype only to see a declaration and refuse it: pugixml never
  // loads external entities, and a description has no business declaring any.
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) {
    return descriptionError(std::string("not well-formed XML (") + parsed.description() + " at offset " +
                            std::to_string(parsed.offset) + ")");
  }
  // A doctype can only appear at document level, so the top-level children are enough to check.
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_doctype) return descriptionError("document type declarations are refused");
  }
  auto definitions = doc.document_element();
  if (!is(definitions, kWsdlNamespace, "definitions")) return descriptionError("not a WSDL 1.1 document");

  ServiceDescription service;
  service.targetNamespace = definitions.attribute("targetNamespace").value();

  // An empty serviceName matches any name, so the first wsdl:service is used.
  auto svc = child(definitions, kWsdlNamespace, "service", serviceName);
  if (!svc) return descriptionError(serviceName.empty() ? "no service" : "no service '" + std::string(serviceName) + "'");
  pugi::xml_node port, address;
  // Ports without a soap:address, such as one with only a SOAP 1.2 address, are skipped even when
  // listed first; a named port lacking it ends as "no SOAP 1.1 port".
  for (auto p : svc.children()) {
    if (!is(p, kWsdlNamespace, "port")) continue;
    if (!portName.empty() && portName != p.attribute("name").value()) continue;
    address = child(p, kWsdlSoapNamespace, "address");
    if (address) {
      port = p;
      break;
    }
  }
  if (!port) {
    return descriptionError(portName.empty() ? "no SOAP 1.1 port"
                                             : "no SOAP 1.1 port '" + std::string(portName) + "'");
  }
  // A missing location attribute gives "", which isWebAddress refuses.
  service.endpoint = address.attribute("location").value();
  if (!isWebAddress(service.endpoint)) {
    return descriptionError("endpoint '" + service.endpoint + "' is not an http:// or https:// address");
  }

  auto binding = child(definitions, kWsdlNamespace, "binding", localName(port.attribute("binding").value()));
  if (!binding) return descriptionError("binding of port '" + std::string(port.attribute("name").value()) + "' is missing");
  auto soapBinding = child(binding, kWsdlSoapNamespace, "binding");
  if (!soapBinding) return descriptionError("binding is not a SOAP 1.1 binding");
  // The binding's style defaults to "document"; each soap:operation may override it below.
  std::string_view bindingStyle = soapBinding.attribute("style").as_string("document");
  auto portType = child(definitions, kWsdlNamespace, "portType", localName(binding.attribute("type").value()));
  if (!portType) return descriptionError("port type of the binding is missing");
  auto schemas = schemasOf(definitions);

  for (auto b : binding.children()) {
    if (!is(b, kWsdlNamespace, "operation")) continue;
    Operation op;
    op.name = b.attribute("name").value();
    auto soapOperation = child(b, kWsdlSoapNamespace, "operation");
    // Without a soap:operation element the null node yields an empty soapAction and, below, the
    // binding's style.
    op.soapAction = soapOperation.attribute("soapAction").value();
    // It travels in a quoted header: a quote or a line break would let the
    // description write headers of its own.
    for (char c : op.soapAction) {
      // Covers C0 controls (CR and LF included), the double quote and DEL; a soapAction written
      // with &#13;&#10; is decoded by the parser into CR LF and refused here.
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) {
        return descriptionError("operation '" + op.name + "' has a soapAction that cannot be sent as a header");
      }
    }
    // The default is bindingStyle's data, which points at a NUL-terminated string (a pugixml value
    // or the literal "document"), as as_string needs.
    std::string_view style = soapOperation.attribute("style").as_string(bindingStyle.data());
    // A missing input or soap:body leaves a null node, whose use then defaults to "literal".
    auto body = child(child(b, kWsdlNamespace, "input"), kWsdlSoapNamespace, "body");
    if (style != "document" || std::string_view(body.attribute("use").as_string("literal")) != "literal") {
      return descriptionError("operation '" + op.name + "' is not document/literal");
    }
    // A binding operation with no same-named portType operation yields a null node, and so the "no
    // input message" error below.
    auto abstract = child(portType, kWsdlNamespace, "operation", op.name);
    auto input = child(abstract, kWsdlNamespace, "input");
    if (!input) return descriptionError("operation '" + op.name + "' has no input message");
    auto request = partElement(definitions, input);
    if (!request) return request.error();
    op.requestElement = request->name;
    op.elementNamespace = request->ns;
    // The output is optional: without one responseElement stays "", which parseResponse takes as
    // accepting any body element.
    if (auto output = child(abstract, kWsdlNamespace, "output")) {
      auto response = partElement(definitions, output);
      if (!response) return response.error();
      op.responseElement = response->name;
    }
    // One operation whose schema cannot be read makes the whole description fail, not just that
    // operation.
    if (auto st = readParameters(schemas, op); !st) return st.error();
    service.operations.push_back(std::move(op));
  }
  return service;
}

// Writes a one-line envelope with fixed prefixes, soap for the envelope and m for the request
// namespace: namespace urn:x with qualified parameters recipient and reportText gives
// <m:reportSpamByMemberID
// xmlns:m="urn:x"><m:recipient>…</m:recipient><m:reportText>…</m:reportText>.
Result<std::string> buildRequest(const Operation& op, const std::vector<std::string>& args) {
  if (args.size() != op.parameters.size()) {
    return makeError(Error::Code::kInvalidArgument, op.name + " takes " + std::to_string(op.parameters.size()) +
                                                        " argument(s), " + std::to_string(args.size()) + " given");
  }
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  auto envelope = doc.append_child("soap:Envelope");
  envelope.append_attribute("xmlns:soap") = std::string(kEnvelopeNamespace).c_str();
  auto body = envelope.append_child("soap:Body");
  // An empty namespace cannot be bound to a prefix, so then no prefix.
  std::string prefix = op.elementNamespace.empty() ? "" : "m:";
  auto request = body.append_child((prefix + op.requestElement).c_str());
  if (!prefix.empty()) request.append_attribute("xmlns:m") = op.elementNamespace.c_str();
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Each argument reaches pugixml as a C string, which would end at a NUL, so refusing keeps an
    // argument from being silently cut; the position in the message is 1-based.
    if (args[i].find('\0') != std::string::npos) {
      return makeError(Error::Code::kInvalidArgument,
                       op.name + ": argument " + std::to_string(i + 1) + " holds a NUL byte, which XML cannot carry");
    }
    // Unqualified parameters carry no prefix, and with no default namespace declared they are in
    // no namespace.
    auto param = request.append_child(((op.qualifiedParameters ? prefix : "") + op.parameters[i]).c_str());
    param.text().set(args[i].c_str());
  }
  std::ostringstream out;
  // format_raw adds no indentation or line breaks, so argument text keeps its exact white space.
  doc.save(out, "", pugi::format_raw);
  // A literal CR would reach the peer as LF (XML end-of-line handling), and
  // messages are CR LF text; as a character reference it survives. Every CR
  // of this document is character data, where both forms mean the same.
  return replaceAll(out.str(), "\r", "&#13;");
}

// Checks in order: well-formed XML, a SOAP 1.1 Envelope root, the first element in its Body, then
// fault or expected response element; the result is the text of that element's first child
// element.
Result<std::string> parseResponse(std::string_view xml, const Operation& op) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed) {
    return makeError(op.name + ": answer is not well-formed XML (" + parsed.description() + " at offset " +
                     std::to_string(parsed.offset) + ")");
  }
  auto envelope = doc.document_element();
  // Only the SOAP 1.1 envelope namespace is accepted; a root in any other namespace, or none, is
  // "not a SOAP envelope".
  if (!is(envelope, kEnvelopeNamespace, "Envelope")) return makeError(op.name + ": answer is not a SOAP envelope");
  auto body = child(envelope, kEnvelopeNamespace, "Body");
  auto content = firstElement(body);
  if (!content) return makeError(op.name + ": answer has an empty SOAP body");
  if (is(content, kEnvelopeNamespace, "Fault")) {
    // faultcode and faultstring are matched by exact unprefixed name, as SOAP 1.1 writes them.
    std::string code = textOf(content.child("faultcode"));
    std::string text = textOf(content.child("faultstring"));
    return makeError(op.name + ": SOAP fault " + forLog(code) + ": " + forLog(text));
  }
  // Only local names are compared, so whatever prefix the peer chose, as in
  // r:reportSpamByMemberIDResponse, still matches.
  if (!op.responseElement.empty() && localName(content.name()) != op.responseElement) {
    return makeError(op.name + ": answer holds <" + forLog(content.name()) + ">, not <" + op.responseElement + ">");
  }
  return textOf(firstElement(content));
}

}  // namespace soap

namespace {

// Cap on any body received, the description as well as answers; appendAnswer enforces it.
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;
// Canonical spellings: properties are stored and looked up under these, whatever case the caller
// used.
constexpr std::string_view kPropertyNames[] = {"ProxyServer", "ProxyUser", "ProxyPassword"};

// A function-local static is initialized once even with concurrent callers, so curl_global_init
// runs before the first curl_easy_init and never twice; its result is not checked.
void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// curl's write callback, given size * count bytes per call; returning fewer makes curl stop with
// CURLE_WRITE_ERROR, which perform turns into a size message.
size_t appendAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  if (answer->size() + size * count > kMaxAnswer) return 0;  // aborts the transfer
  answer->append(data, size * count);
  return size * count;
}

struct HttpReply {
  // 0 until curl_easy_getinfo fills it after a completed transfer.
  long status = 0;
  std::string body;
};

}  // namespace

struct SoapClient::Impl {
  // One handle for all requests of a client so curl can reuse its connection; null when
  // curl_easy_init failed, which perform reports.
  CURL* curl = nullptr;
  // Empty until MSSoapInit succeeds; emptied again at the start of every MSSoapInit.
  std::optional<soap::ServiceDescription> service;
  // Never assigned, so it stays "": it lets endpoint() return a reference when there is no
  // service.
  std::string noEndpoint;
  // std::less<> allows lookup with a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> properties;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
  pxProxyFactory* proxyFactory = nullptr;
  // systemProxy answers keyed by full URL; nothing clears it, so a changed system configuration is
  // seen only by a new client.
  std::map<std::string, std::string, std::less<>> systemProxyByUrl;
  // Registered with curl on every request; curl writes its detailed message here on failure.
  char curlError[CURL_ERROR_SIZE] = {};

  Impl() {
    initCurlOnce();
    curl = curl_easy_init();
  }
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
    if (proxyFactory) px_proxy_factory_free(proxyFactory);
  }

  const std::string* property(std::string_view name) const {
    auto it = properties.find(name);
    return it == properties.end() ? nullptr : &it->second;
  }

  // The system proxy for `url` from libproxy: "" for a direct connection.
  // Remembered per address, since a PAC script may be slow to run.
  const std::string& systemProxy(const std::string& url) {
    // The key is the whole URL, so each distinct address asks libproxy once per client; a cached
    // "" for a direct connection is reused too.
    if (auto it = systemProxyByUrl.find(url); it != systemProxyByUrl.end()) return it->second;
    std::string proxy;
    // A factory that cannot be created leaves proxy "", a direct connection, and creation is tried
    // again on the next lookup.
    if (!proxyFactory) proxyFactory = px_proxy_factory_new();
    if (proxyFactory) {
      if (char** proxies = px_proxy_factory_get_proxies(proxyFactory, url.c_str())) {
        // The first answer that curl can use; libproxy lists fallbacks after it.
        for (char** p = proxies; *p; ++p) {
          std::string_view candidate = *p;
          if (candidate == "direct://") break;
          if (startsWithIgnoreCase(candidate, "http://") || startsWithIgnoreCase(candidate, "https://") ||
              startsWithIgnoreCase(candidate, "socks")) {
            proxy = candidate;
            break;
          }
        }
        px_proxy_factory_free_proxies(proxies);
      }
    }
    // The reference points into a std::map, whose elements stay put through later insertions, so
    // applyProxy may keep using it.
    return systemProxyByUrl.emplace(url, std::move(proxy)).first->second;
  }

  void applyProxy(const std::string& url) {
    const std::string* server = property("ProxyServer");
    // Unset, or kCurrentUser, means the system configuration; any other value, "" included, is
    // used as it is.
    const std::string& proxy = (!server || *server == kCurrentUser) ? systemProxy(url) : *server;
    // An explicit "" turns off curl's own reading of the environment: the
    // proxy is decided here, in one place.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    const std::string* user = property("ProxyUser");
    const std::string* password = property("ProxyPassword");
    // An empty user means no credentials, and a password is sent only with a user; nullptr clears
    // values left on the reused handle by an earlier request.
    bool credentials = user && !user->empty();
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, credentials ? user->c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, credentials && password ? password->c_str() : nullptr);
    // Lets curl pick whichever authentication scheme the proxy offers.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }

  // One request on the client's handle, which keeps its connection alive.
  Result<HttpReply> perform(const std::string& url, const std::string* post, std::string_view soapAction) {
    if (!curl) return makeError(Error::Code::kUnavailable, "cannot create an HTTP handle");
    HttpReply reply;
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Limits both the first URL and any redirect target to HTTP and HTTPS.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which matters in a threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    applyProxy(url);
    if (post) {
      std::string action = "SOAPAction: \"" + std::string(soapAction) + "\"";
      headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
      headers = curl_slist_append(headers, action.c_str());
      headers = curl_slist_append(headers, "Expect:");  // no extra round trip for 100-continue
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
      // A request body is never reposted to a redirect target; a 3xx answer goes back to the
      // caller as its status.
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      // Description fetches follow up to five redirects, still within http and https.
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    }
    // For a GET this sets a null list, which clears the headers of an earlier POST.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Cleared so a message from an earlier request is not reported for this one.
    curlError[0] = '\0';
    CURLcode code = curl_easy_perform(curl);
    // Detached before freeing so the handle keeps no pointer to the freed list.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      std::string why = curlError[0] ? curlError : curl_easy_strerror(code);
      // A write error with the body within one write chunk of the cap is taken to be
      // appendAnswer's refusal and reported as the size limit.
      if (code == CURLE_WRITE_ERROR && reply.body.size() + CURL_MAX_WRITE_SIZE > kMaxAnswer) {
        why = "answer larger than " + std::to_string(kMaxAnswer) + " bytes";
      }
      // Only a timeout gets its own code; every other transport failure is kUnavailable.
      auto kind = code == CURLE_OPERATION_TIMEDOUT ? Error::Code::kTimeout : Error::Code::kUnavailable;
      return makeError(kind, url + ": " + why);
    }
    // What a non-200 status means is left to the callers.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }
};

SoapClient::SoapClient() : impl_(std::make_unique<Impl>()) {}
SoapClient::~SoapClient() = default;

// The service is dropped first so any failure below leaves the client without one, and a mapping
// is refused before any network use; only status 200 is accepted, and a description error keeps
// its code with the address in front.
Status SoapClient::MSSoapInit(std::string_view wsdl, std::string_view serviceName, std::string_view port,
                              std::string_view mapping) {
  impl_->service.reset();
  if (!mapping.empty()) return makeError(Error::Code::kInvalidArgument, "type mapping files are not supported");
  std::string url(wsdl);
  if (!isWebAddress(url)) {
    return makeError(Error::Code::kInvalidArgument, "'" + url + "' is not an http:// or https:// address");
  }
  auto reply = impl_->perform(url, nullptr, {});
  if (!reply) return reply.error();
  if (reply->status != 200) {
    return makeError(Error::Code::kUnavailable,
                     url + ": HTTP status " + std::to_string(reply->status) + " fetching the service description");
  }
  auto service = soap::parseDescription(reply->body, serviceName, port);
  if (!service) return makeError(service.error().code, url + ": " + service.error().message);
  impl_->service = std::move(*service);
  return Status();
}

// Names match case-insensitively and are stored under the canonical spelling, so "proxyserver"
// sets "ProxyServer"; an empty value is stored and counts as set.
Status SoapClient::ConnectorProperty(std::string_view name, std::string_view value) {
  for (auto known : kPropertyNames) {
    if (equalsIgnoreCase(known, name)) {
      impl_->properties[std::string(known)] = std::string(value);
      return Status();
    }
  }
  return makeError(Error::Code::kInvalidArgument, "unknown connector property '" + std::string(name) + "'");
}

// An unknown name gives nullopt, the same as a known one never set.
std::optional<std::string> SoapClient::connectorProperty(std::string_view name) const {
  for (auto known : kPropertyNames) {
    if (equalsIgnoreCase(known, name)) {
      if (const std::string* v = impl_->property(known)) return *v;
    }
  }
  return std::nullopt;
}

// Resolves the operation, builds the envelope, posts it to the endpoint with its SOAPAction and
// parses the answer whatever the status; with 200 that result, value or error, is returned as it
// is.
Result<std::string> SoapClient::call(std::string_view operation, const std::vector<std::string>& args) {
  if (!impl_->service) {
    return makeError(Error::Code::kUnavailable,
                     std::string(operation) + ": the client has no service description (MSSoapInit failed or was not called)");
  }
  const soap::Operation* op = impl_->service->find(operation);
  if (!op) {
    return makeError(Error::Code::kNotFound, "the service has no operation '" + std::string(operation) + "'");
  }
  auto request = soap::buildRequest(*op, args);
  if (!request) return request.error();
  auto reply = impl_->perform(impl_->service->endpoint, &*request, op->soapAction);
  // Transport errors keep their code, kTimeout or kUnavailable, with the operation name in front.
  if (!reply) return makeError(reply.error().code, op->name + ": " + reply.error().message);
  auto result = soap::parseResponse(reply->body, *op);
  if (reply->status == 200) return result;
  // A fault travels with status 500; report it rather than the bare status.
  if (!result && result.error().message.find("SOAP fault") != std::string::npos) return result.error();
  return makeError(Error::Code::kUnavailable, op->name + ": HTTP status " + std::to_string(reply->status) +
                                                  " from " + impl_->service->endpoint);
}

// queryList is the only positional argument, so the service's isItemSpam must declare exactly one
// parameter.
Result<bool> SoapClient::isItemSpam(std::string_view queryList) {
  auto answer = call("isItemSpam", {std::string(queryList)});
  if (!answer) return answer.error();
  // xs:boolean allows surrounding white space.
  std::string_view text = *answer;
  while (!text.empty() && std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  // After trimming, " TRUE\n" gives true and "0" gives false; "yes" or "" is an error.
  if (text == "1" || equalsIgnoreCase(text, "true")) return true;
  if (text == "0" || equalsIgnoreCase(text, "false")) return false;
  return makeError("isItemSpam: answer '" + soap::forLog(text) + "' is not a boolean");
}

// perform reads both values on each request, so new limits apply from the next call on, a fetch by
// MSSoapInit included.
void SoapClient::setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  impl_->connectTimeout = connect;
  impl_->totalTimeout = total;
}

// The reference stays valid until the next MSSoapInit, which drops the service first.
const std::string& SoapClient::endpoint() const {
  return impl_->service ? impl_->service->endpoint : impl_->noEndpoint;
}

}  // namespace ostrella
