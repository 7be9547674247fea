// SoapClient's pure halves (reading descriptions, writing requests, reading
// answers) and the client's refusals before any network use. The client
// against a live service is tested in tests/gateway.
#include "common/soap_client.h"

#include <gtest/gtest.h>

namespace ostrella {
namespace {

// A description as an ASP.NET service writes it: a SOAP 1.2 port listed
// first, prefixes of its own choosing.
constexpr std::string_view kDescription = R"(<?xml version="1.0" encoding="utf-8"?>
<wsdl:definitions xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tm="http://microsoft.com/wsdl/mime/textMatching/"
    xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/" xmlns:s="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="http://example.org/notifier/" targetNamespace="http://example.org/notifier/"
    xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/">
  <wsdl:types>
    <s:schema elementFormDefault="qualified" targetNamespace="http://example.org/notifier/">
      <s:element name="isItemSpam"><s:complexType><s:sequence>
        <s:element minOccurs="0" maxOccurs="1" name="strList" type="s:string"/>
      </s:sequence></s:complexType></s:element>
      <s:element name="isItemSpamResponse"><s:complexType><s:sequence>
        <s:element minOccurs="1" maxOccurs="1" name="isItemSpamResult" type="s:boolean"/>
      </s:sequence></s:complexType></s:element>
      <s:element name="ReportHAM" type="tns:HamArgs"/>
      <s:complexType name="HamArgs"><s:sequence>
        <s:element name="who" type="s:string"/><s:element name="what" type="s:string"/>
      </s:sequence></s:complexType>
      <s:element name="ReportHAMResponse"><s:complexType/></s:element>
    </s:schema>
  </wsdl:types>
  <wsdl:message name="isItemSpamSoapIn"><wsdl:part name="parameters" element="tns:isItemSpam"/></wsdl:message>
  <wsdl:message name="isItemSpamSoapOut"><wsdl:part name="parameters" element="tns:isItemSpamResponse"/></wsdl:message>
  <wsdl:message name="ReportHAMSoapIn"><wsdl:part name="parameters" element="tns:ReportHAM"/></wsdl:message>
  <wsdl:message name="ReportHAMSoapOut"><wsdl:part name="parameters" element="tns:ReportHAMResponse"/></wsdl:message>
  <wsdl:portType name="NotifierSoap">
    <wsdl:operation name="isItemSpam"><wsdl:input message="tns:isItemSpamSoapIn"/><wsdl:output message="tns:isItemSpamSoapOut"/></wsdl:operation>
    <wsdl:operation name="ReportHAM"><wsdl:input message="tns:ReportHAMSoapIn"/><wsdl:output message="tns:ReportHAMSoapOut"/></wsdl:operation>
  </wsdl:portType>
  <wsdl:binding name="NotifierSoap" type="tns:NotifierSoap">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="isItemSpam"><soap:operation soapAction="http://example.org/notifier/isItemSpam" style="document"/>
      <wsdl:input><soap:body use="literal"/></wsdl:input><wsdl:output><soap:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="ReportHAM"><soap:operation soapAction="urn:ham"/>
      <wsdl:input><soap:body use="literal"/></wsdl:input><wsdl:output><soap:body use="literal"/></wsdl:output></wsdl:operation>
  </wsdl:binding>
  <wsdl:binding name="NotifierSoap12" type="tns:NotifierSoap"><soap12:binding transport="http://schemas.xmlsoap.org/soap/http"/></wsdl:binding>
  <wsdl:service name="Notifier">
    <wsdl:port name="NotifierSoap12" binding="tns:NotifierSoap12"><soap12:address location="http://host/v12.asmx"/></wsdl:port>
    <wsdl:port name="NotifierSoap" binding="tns:NotifierSoap"><soap:address location="http://host/notifier.asmx"/></wsdl:port>
  </wsdl:service>
</wsdl:definitions>)";

// Replaces only the first occurrence; the EXPECT_NE makes a case whose `from` no longer appears
// fail instead of quietly testing the unaltered description.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(SoapDescriptionTest, ReadsEndpointActionsNamespaceAndParametersInOrder) {
  // The SOAP 1.2 port comes first in kDescription, so this endpoint shows that the first port with
  // a SOAP 1.1 address is taken.
  auto service = soap::parseDescription(kDescription);
  ASSERT_TRUE(service.ok()) << service.error().message;
  EXPECT_EQ(service->endpoint, "http://host/notifier.asmx");
  EXPECT_EQ(service->targetNamespace, "http://example.org/notifier/");
  ASSERT_EQ(service->operations.size(), 2u);

  // Upper case still finds "isItemSpam" because find compares ASCII case-insensitively.
  const soap::Operation* spam = service->find("ISITEMSPAM");
  ASSERT_NE(spam, nullptr);
  EXPECT_EQ(spam->soapAction, "http://example.org/notifier/isItemSpam");
  EXPECT_EQ(spam->requestElement, "isItemSpam");
  EXPECT_EQ(spam->responseElement, "isItemSpamResponse");
  EXPECT_EQ(spam->elementNamespace, "http://example.org/notifier/");
  // From the schema's elementFormDefault="qualified".
  EXPECT_TRUE(spam->qualifiedParameters);
  EXPECT_EQ(spam->parameters, (std::vector<std::string>{"strList"}));

  // Parameters through a named complex type, the binding's default style.
  const soap::Operation* ham = service->find("ReportHAM");
  ASSERT_NE(ham, nullptr);
  EXPECT_EQ(ham->soapAction, "urn:ham");
  EXPECT_EQ(ham->parameters, (std::vector<std::string>{"who", "what"}));
  // An unknown name gives nullptr, not an error.
  EXPECT_EQ(service->find("nothing"), nullptr);
}

TEST(SoapDescriptionTest, PicksTheNamedServiceAndPort) {
  // Both names given and matching the SOAP 1.1 port succeed.
  EXPECT_TRUE(soap::parseDescription(kDescription, "Notifier", "NotifierSoap").ok());
  struct {
    std::string_view service, port;
  } refused[] = {{"Other", ""}, {"", "NotifierSoap12"}, {"", "Missing"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.service) + "/" + std::string(c.port));
    EXPECT_FALSE(soap::parseDescription(kDescription, c.service, c.port).ok());
  }
}

TEST(SoapDescriptionTest, RefusesWhatItCannotOrMustNotUse) {
  // Each case alters or replaces kDescription so that one check refuses it; `why` is a substring
  // of the message expected from that check.
  struct {
    std::string name;
    std::string xml;
    std::string_view why;
  } cases[] = {
      {"not XML", "<wsdl:definitions", "well-formed"},
      {"not WSDL", "<definitions/>", "not a WSDL"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           std::string(kDescription.substr(kDescription.find("<wsdl:definitions"))),
       "document type"},
      {"local file endpoint", replaced(kDescription, "http://host/notifier.asmx", "file:///etc/passwd"), "endpoint"},
      {"rpc style", replaced(kDescription, "style=\"document\"", "style=\"rpc\""), "document/literal"},
      {"encoded", replaced(kDescription, "<soap:body use=\"literal\"/></wsdl:input><wsdl:output><soap:body use=\"literal\"/></wsdl:output></wsdl:operation>\n    <wsdl:operation name=\"ReportHAM\">",
                           "<soap:body use=\"encoded\"/></wsdl:input></wsdl:operation>\n    <wsdl:operation name=\"ReportHAM\">"),
       "document/literal"},
      {"missing message", replaced(kDescription, "<wsdl:message name=\"isItemSpamSoapIn\">", "<wsdl:message name=\"x\">"),
       "message"},
      {"header in the action", replaced(kDescription, "soapAction=\"urn:ham\"", "soapAction=\"urn:ham&#13;&#10;X-Evil: 1\""),
       "cannot be sent as a header"},
      {"no SOAP 1.1 port", replaced(kDescription, "<soap:address location=\"http://host/notifier.asmx\"/>", ""),
       "port"},
  };
  // The entity case is refused for its DOCTYPE before any entity is used; the rpc case changes
  // isItemSpam's style, the first in the text; the header case relies on the parser decoding
  // &#13;&#10; into CR LF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = soap::parseDescription(c.xml);
    ASSERT_FALSE(service.ok());
    // Matching part of the message ties each case to the check meant to refuse it, not to any
    // failure at all.
    EXPECT_NE(service.error().message.find(c.why), std::string::npos) << service.error().message;
  }
}

// Shared by request and response tests: two parameters, namespace "urn:x", qualified unless told
// otherwise.
soap::Operation operation(bool qualified = true, std::string ns = "urn:x") {
  soap::Operation op;
  op.name = "reportSpamByMemberID";
  op.requestElement = "reportSpamByMemberID";
  op.responseElement = "reportSpamByMemberIDResponse";
  op.elementNamespace = std::move(ns);
  op.qualifiedParameters = qualified;
  op.parameters = {"recipient", "reportText"};
  return op;
}

TEST(SoapRequestTest, WritesArgumentsInParameterOrderEscaped) {
  // The second argument mixes markup characters, CR LF, a control byte and a byte above 0x7F; the
  // expected text shows <, > and & escaped, the quote kept, CR as &#13;, LF literal, 0x01 as a
  // character reference and 0xE9 unchanged.
  auto xml = soap::buildRequest(operation(), {"a@b.example", "Subject: <x> & \"y\"\r\n\r\nbody\x01\xe9"});
  ASSERT_TRUE(xml.ok()) << xml.error().message;
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
            "<m:reportSpamByMemberID xmlns:m=\"urn:x\"><m:recipient>a@b.example</m:recipient>"
            "<m:reportText>Subject: &lt;x&gt; &amp; \"y\"&#13;\n&#13;\nbody&#01;\xe9</m:reportText>"
            "</m:reportSpamByMemberID></soap:Body></soap:Envelope>");
}

TEST(SoapRequestTest, UnqualifiedParametersAndNoNamespace) {
  // Unqualified: the request element keeps m: and its xmlns:m while the parameters have no prefix.
  auto unqualified = soap::buildRequest(operation(false), {"r", "t"});
  ASSERT_TRUE(unqualified.ok());
  EXPECT_NE(unqualified->find("<m:reportSpamByMemberID xmlns:m=\"urn:x\"><recipient>r</recipient>"), std::string::npos);
  // An empty namespace means no prefix and no xmlns:m anywhere, even with qualifiedParameters
  // true.
  auto bare = soap::buildRequest(operation(true, ""), {"r", "t"});
  ASSERT_TRUE(bare.ok());
  EXPECT_NE(bare->find("<reportSpamByMemberID><recipient>r</recipient>"), std::string::npos);
}

// The count is checked before any argument is looked at; a NUL is reported with its argument's
// 1-based position.
TEST(SoapRequestTest, RefusesWrongArgumentCountAndNulBytes) {
  struct {
    std::vector<std::string> args;
    std::string_view why;
  } cases[] = {
      {{"one"}, "takes 2 argument(s), 1 given"},
      {{"a", "b", "c"}, "takes 2 argument(s), 3 given"},
      {{"a", std::string("b\0c", 3)}, "argument 2 holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto xml = soap::buildRequest(operation(), c.args);
    ASSERT_FALSE(xml.ok());
    EXPECT_NE(xml.error().message.find(c.why), std::string::npos) << xml.error().message;
  }
}

TEST(SoapResponseTest, ReadsResultsFaultsAndMalformedAnswers) {
  // The env prefix differs from the soap prefix buildRequest writes, so these cases show the
  // envelope is matched by namespace URI.
  const std::string open =
      "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>";
  const std::string close = "</env:Body></env:Envelope>";
  struct {
    std::string name;
    std::string xml;
    bool ok;
    std::string want;  // the result, or a part of the error
  } cases[] = {
      {"result", open + "<r:reportSpamByMemberIDResponse xmlns:r=\"urn:x\"><r:reportSpamByMemberIDResult>OK &amp; "
                        "done&#13;</r:reportSpamByMemberIDResult></r:reportSpamByMemberIDResponse>" + close,
       true, "OK & done\r"},
      {"CDATA result", open + "<reportSpamByMemberIDResponse><x><![CDATA[a<b]]></x></reportSpamByMemberIDResponse>" + close,
       true, "a<b"},
      {"no result element", open + "<reportSpamByMemberIDResponse/>" + close, true, ""},
      {"fault", open + "<env:Fault><faultcode>env:Client</faultcode><faultstring>bad list</faultstring></env:Fault>" + close,
       false, "SOAP fault env:Client: bad list"},
      {"fault text made one line", open + "<env:Fault><faultcode>env:Server</faultcode><faultstring>line 1\r\nline 2"
                                       "</faultstring></env:Fault>" + close,
       false, "SOAP fault env:Server: line 1 line 2"},
      {"other element", open + "<somethingElse/>" + close, false, "not <reportSpamByMemberIDResponse>"},
      {"empty body", open + close, false, "empty SOAP body"},
      {"not an envelope", "<Envelope/>", false, "not a SOAP envelope"},
      {"not XML", "<html><body>Service Unavailable", false, "not well-formed"},
      {"empty", "", false, "not well-formed"},
  };
  // In the one-line fault case the parser first turns CR LF into LF and forLog makes that LF a
  // space, leaving one blank; a response element without a child succeeds with "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = soap::parseResponse(c.xml, operation());
    // On an unexpected outcome the trace shows either the value or the error text.
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? *result : result.error().message);
    if (c.ok) {
      EXPECT_EQ(*result, c.want);
    } else {
      EXPECT_NE(result.error().message.find(c.want), std::string::npos) << result.error().message;
    }
  }
}

// A fresh client has no description, so call and isItemSpam fail before any network use and
// endpoint() is "".
TEST(SoapClientTest, CallWithoutDescriptionIsAnError) {
  SoapClient client;
  auto result = client.call("isItemSpam", {"'a'"});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("MSSoapInit"), std::string::npos);
  EXPECT_FALSE(client.isItemSpam("'a'").ok());
  EXPECT_EQ(client.endpoint(), "");
}

TEST(SoapClientTest, MSSoapInitFetchesOnlyWebAddresses) {
  SoapClient client;
  // Each of these is refused with kInvalidArgument by the address check, before any fetch.
  for (std::string_view address : {"file:///etc/passwd", "ftp://host/x.wsdl", "/etc/passwd", ""}) {
    SCOPED_TRACE(address);
    auto st = client.MSSoapInit(address);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, Error::Code::kInvalidArgument);
  }
  // The non-empty mapping is refused before perform runs, so this address is never contacted.
  EXPECT_FALSE(client.MSSoapInit("http://127.0.0.1:9/x?WSDL", "", "", "mapping.wsml").ok());
}

TEST(SoapClientTest, ConnectorPropertiesByName) {
  SoapClient client;
  EXPECT_EQ(client.connectorProperty("ProxyServer"), std::nullopt);
  // The lower-case name is accepted and stored as "ProxyServer".
  EXPECT_TRUE(client.ConnectorProperty("proxyserver", "proxy:8080").ok());
  EXPECT_TRUE(client.ConnectorProperty("ProxyUser", "").ok());
  EXPECT_EQ(client.connectorProperty("ProxyServer"), "proxy:8080");
  // A property set to "" reads back as "", unlike one never set, which gives nullopt.
  EXPECT_EQ(client.connectorProperty("PROXYUSER"), "");
  EXPECT_EQ(client.connectorProperty("ProxyPassword"), std::nullopt);
  auto st = client.ConnectorProperty("Timeout", "5");
  ASSERT_FALSE(st.ok());
  // The error names the unknown property.
  EXPECT_NE(st.error().message.find("Timeout"), std::string::npos);
}

}  // namespace
}  // namespace ostrella
