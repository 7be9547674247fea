// SoapClient: the suite's SOAP 1.1 client for document/literal web services.
//
// It reads everything it needs about a service from the service description
// (WSDL): the endpoint, each operation's SOAPAction, the target namespace and
// the operation's parameter element names in order. Operations are then
// called by name with positional string arguments. HTTP and HTTPS go through
// libcurl, one connection kept alive per client; XML is built and read with
// pugixml. A client is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella {

class SoapClient {
 public:
  // The "ProxyServer" value that means "the user's system proxy
  // configuration" (environment, GNOME, KDE, PAC), read with libproxy.
  static constexpr std::string_view kCurrentUser = "<CURRENT_USER>";

  SoapClient();
  ~SoapClient();
  SoapClient(const SoapClient&) = delete;
  SoapClient& operator=(const SoapClient&) = delete;

  // Fetches the service description at `wsdl` (an http:// or https://
  // address) and reads the SOAP 1.1 port of `serviceName` / `port` (empty:
  // the first service, its first SOAP 1.1 port). `mapping` (a type mapper
  // file) is accepted for the callers' sake and must be empty. On failure
  // the client stays unusable until a later MSSoapInit succeeds.
  Status MSSoapInit(std::string_view wsdl, std::string_view serviceName = "",
                    std::string_view port = "", std::string_view mapping = "");

  // Sets a property of the HTTP connector: "ProxyServer" ("host:port", a
  // proxy URL, "" for a direct connection, or kCurrentUser), "ProxyUser",
  // "ProxyPassword" (names compare case-insensitively). Properties apply to
  // every later request, including a later MSSoapInit's fetch. Until
  // "ProxyServer" is set the client uses the system proxy configuration.
  Status ConnectorProperty(std::string_view name, std::string_view value);
  // The value last set for a connector property; nullopt when never set.
  std::optional<std::string> connectorProperty(std::string_view name) const;

  // Calls `operation` (its name compares case-insensitively) with `args`
  // bound in order to the operation's parameters; returns the text of its
  // result element ("" for an operation without one). A SOAP fault, an HTTP
  // or transport error, a time-out, a malformed answer or a client without
  // a successful MSSoapInit is an error with a description for the log.
  Result<std::string> call(std::string_view operation, const std::vector<std::string>& args);

  // The gateway's `isItemSpam(queryList)`, its answer ("true", "false", "1",
  // "0") read as a boolean; any other answer is an error.
  Result<bool> isItemSpam(std::string_view queryList);

  // Limits for connecting (default 10 s) and for a whole request including
  // the connection (default 30 s).
  void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

  // The endpoint read by the last successful MSSoapInit ("" before).
  const std::string& endpoint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pure halves of the client: reading a description, writing a request
// and reading an answer. No I/O; tests and fuzz targets use them directly.
namespace soap {

inline constexpr std::string_view kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

struct Operation {
  std::string name;
  std::string soapAction;
  std::string requestElement;   // the body element of a request
  std::string responseElement;  // the body element of an answer
  std::string elementNamespace;  // namespace of both elements
  bool qualifiedParameters = true;  // parameters in elementNamespace too
  std::vector<std::string> parameters;  // parameter element names, in order
};

struct ServiceDescription {
  std::string endpoint;
  std::string targetNamespace;
  std::vector<Operation> operations;

  // The operation called `name` (ASCII case-insensitive), or nullptr.
  const Operation* find(std::string_view name) const;
};

// Reads a WSDL 1.1 document/literal description. A document type
// declaration, an endpoint that is not http:// or https://, an rpc or
// encoded binding and a missing service or port are errors.
Result<ServiceDescription> parseDescription(std::string_view xml, std::string_view serviceName = "",
                                            std::string_view port = "");

// Writes the request envelope for `op` with `args` in parameter order. A
// wrong argument count, or an argument XML cannot carry (a NUL byte), is an
// error.
Result<std::string> buildRequest(const Operation& op, const std::vector<std::string>& args);

// Reads an answer envelope: the text of the result element, or the fault
// ("SOAP fault <code>: <string>") or the malformation as an error.
Result<std::string> parseResponse(std::string_view xml, const Operation& op);

}  // namespace soap

}  // namespace ostrella
