// The SOAP client against live services on loopback: the reference gateway
// program, and in-process services that describe themselves otherwise, fail,
// or never answer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/gateway.h"
#include "common/soap_client.h"
#include "tests/gateway/peer_env.h"
#include "tests/support/gateway_server.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

// One report of these headers records two sources, the Received address and the From domain, as
// the first test expects.
constexpr std::string_view kHeader =
    "Received: from mail.spam-shop.com ([81.2.69.160]) by mx.example.org\r\n"
    "From: offers@spam-shop.com\r\nTo: me@example.org\r\nSubject: Cheap\r\n";
constexpr std::string_view kBody = "Buy now at http://www.spam-shop.com/buy\r\n";

// Members are initialized in declaration order, so gateway_ is up before address_ reads its WSDL
// address. proxy variables are cleared before any connection is made.
class GatewayClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  testing::ProxyFreeEnvironment noProxy_;
  testing::GatewayServer gateway_;
  testing::ScopedEnv address_{"OSTRELLA_GATEWAY", gateway_.wsdlUrl()};

  std::unique_ptr<SoapClient> client() {
    auto made = makeGatewayClient();
    EXPECT_TRUE(made.ok()) << made.error().message;
    // On failure, a test failure is recorded but a default client is still returned. Later calls
    // then fail on their own instead of dereferencing null.
    return made.ok() ? std::move(*made) : std::make_unique<SoapClient>();
  }
};

TEST_F(GatewayClientTest, EachOperationAsTheEnginesCallIt) {
  auto c = client();
  // The endpoint is taken from the service description, not from the WSDL address it was fetched
  // at.
  EXPECT_EQ(c->endpoint(), gateway_.baseUrl() + "/gateway/optoutnotifier.asmx");
  EXPECT_EQ(c->connectorProperty("ProxyServer"), "<CURRENT_USER>");
  // The query list holds the Received address and the domain, and the second member of each pair
  // is empty.
  const std::string list = queryList({"81.2.69.160", ""}, {"spam-shop.com", ""});

  auto before = c->isItemSpam(list);
  ASSERT_TRUE(before.ok()) << before.error().message;
  EXPECT_FALSE(*before);

  auto status = c->call("reportSpamByMemberID", {"me@example.org", reportText(kHeader, "m-1", kBody)});
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, "OK: 2 sources recorded");
  // Once reported, the combined list counts as spam, and so does the domain alone. An unreported
  // domain does not.
  EXPECT_TRUE(c->isItemSpam(list).valueOr(false));
  EXPECT_TRUE(c->isItemSpam("'spam-shop.com'").valueOr(false));
  // valueOr gets the opposite of the expected value, so a failed call fails the expectation
  // instead of passing by default.
  EXPECT_FALSE(c->isItemSpam("'other.example.com'").valueOr(true));

  // Two not-spam votes outweigh one spam vote.
  for (int i = 0; i < 2; ++i) {
    // ReportHAM takes the member id first, then the list, and its answer is empty.
    auto ham = c->call("ReportHAM", {"m-2", "'spam-shop.com'"});
    ASSERT_TRUE(ham.ok()) << ham.error().message;
    EXPECT_EQ(*ham, "");
  }
  EXPECT_FALSE(c->isItemSpam("'spam-shop.com'").valueOr(true));
  // The Received address had no not-spam votes, so it stays spam while the domain is cleared.
  EXPECT_TRUE(c->isItemSpam("'81.2.69.160'").valueOr(false));

  // The statistics page is served by the same gateway program, on the same port.
  httplib::Client web("127.0.0.1", gateway_.port());
  auto stats = web.Get("/intel/unsubscribeStatsSettings.aspx?optoutid=m-1");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find("<tr><th>Spam reports</th><td>1</td></tr>"), std::string::npos) << stats->body;
}

TEST_F(GatewayClientTest, ArgumentsTravelInOrder) {
  auto c = client();
  // The report text in the recipient's place: the service finds no marker.
  auto swapped = c->call("reportSpamByMemberID", {reportText(kHeader, "m-1", kBody), "me@example.org"});
  ASSERT_FALSE(swapped.ok());
  // The service looks for a MEMBERID marker in the report text, and the error it returns names it.
  EXPECT_NE(swapped.error().message.find("MEMBERID"), std::string::npos) << swapped.error().message;
  // The member first, then the list: the member's page counts the vote.
  ASSERT_TRUE(c->call("ReportHAM", {"m-2", "'x.com','y.com'"}).ok());
  httplib::Client web("127.0.0.1", gateway_.port());
  auto stats = web.Get("/intel/unsubscribeStatsSettings.aspx?optoutid=m-2");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find("<tr><th>Sources reported as not spam</th><td>2</td></tr>"), std::string::npos)
      << stats->body;
}

TEST_F(GatewayClientTest, FaultsAndClientMistakesAreErrorsForTheLog) {
  auto c = client();
  struct {
    std::string name;
    std::string operation;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"fault", "isItemSpam", {"'unterminated"}, "isItemSpam: SOAP fault soap:Client: query list: a value has no closing apostrophe"},
      {"unknown operation", "dropEverything", {}, "the service has no operation 'dropEverything'"},
      {"argument count", "ReportHAM", {"m"}, "ReportHAM takes 2 argument(s), 1 given"},
  };
  // Each case gives an operation, its arguments and the exact error message: a SOAP fault from the
  // service, and two mistakes the client catches itself.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c->call(k.operation, k.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, k.want);
  }
}

TEST_F(GatewayClientTest, OversizeRequestsGetAFault) {
  // This gateway refuses requests over 2000 bytes. The 4000-byte body pushes the report past that
  // limit.
  testing::GatewayServer small({"--max-request", "2000"});
  SoapClient c;
  // The client is set up straight from the WSDL address, without makeGatewayClient and the
  // OSTRELLA_GATEWAY variable.
  ASSERT_TRUE(c.MSSoapInit(small.wsdlUrl()).ok());
  auto big = c.call("reportSpamByMemberID", {"me@example.org", reportText(kHeader, "m", std::string(4000, 'x'))});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message.find("SOAP fault soap:Client: request larger than 2000 bytes"), std::string::npos)
      << big.error().message;
  // The client and the service go on.
  EXPECT_TRUE(c.isItemSpam("'a.com'").ok());
}

// Whether a loopback connection to `port` has been closed by that end and
// not yet by ours (TCP state CLOSE_WAIT in /proc/net/tcp).
bool closedByServer(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds column names and is skipped.
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // The remote address is hexadecimal ADDR:PORT, and the state is a two-digit hex code. For
    // example, a remote of 0100007F:1F90 has port 0x1F90, which is 8080.
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    // Only the remote port and the state are compared, so any socket in the table whose peer is
    // that port and that is in state 08 counts.
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "08") return true;
  }
  return false;
}

TEST(GatewayClientIdleTest, AClientOutlivesTheServicesIdleTimeOut) {
  // Engine objects keep their client for hours; the service lets idle
  // connections go (after 5 s by default, 0.2 s here), and the next call
  // must simply reconnect.
  testing::TempDir dir;
  testing::IsolatedSettings settings(dir.path());
  testing::ProxyFreeEnvironment noProxy;
  // The keep-alive here is 0.2 s, so the idle close happens within the eventually() wait.
  testing::GatewayServer gateway({"--keep-alive", "0.2"});
  testing::ScopedEnv address("OSTRELLA_GATEWAY", gateway.wsdlUrl());
  auto c = makeGatewayClient();
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE((*c)->isItemSpam("'a.com'").ok());
  // The call below runs only after the server has closed the idle connection. The client then has
  // to notice that and open a new one.
  ASSERT_TRUE(testing::eventually([&] { return closedByServer(gateway.port()); }));
  auto r = (*c)->isItemSpam("'a.com'");
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(GatewayTransportTest, DeadPortFailsInitAndEveryLaterCall) {
  testing::ProxyFreeEnvironment noProxy;
  SoapClient c;
  // freeLoopbackPort gives a port with nothing listening on it, so the connection is refused.
  const std::string address =
      "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/gateway/optoutnotifier.asmx?WSDL";
  auto init = c.MSSoapInit(address);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().code, Error::Code::kUnavailable);
  // The error message names the address that could not be reached.
  EXPECT_NE(init.error().message.find(address), std::string::npos) << init.error().message;
  auto r = c.isItemSpam("'a.com'");
  ASSERT_FALSE(r.ok());
  // With no description loaded, every later call reports that MSSoapInit has not succeeded.
  EXPECT_NE(r.error().message.find("MSSoapInit"), std::string::npos);
}

TEST(GatewayTransportTest, AServiceThatDiesBetweenCalls) {
  testing::ProxyFreeEnvironment noProxy;
  SoapClient c;
  {
    // The gateway is destroyed at the end of this block. The next call finds nothing listening and
    // fails with kUnavailable.
    testing::GatewayServer gateway;
    ASSERT_TRUE(c.MSSoapInit(gateway.wsdlUrl()).ok());
    ASSERT_TRUE(c.isItemSpam("'a.com'").ok());
  }
  auto r = c.isItemSpam("'a.com'");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Error::Code::kUnavailable);
}

// A description like the reference one, with another namespace, other
// parameter names and other actions: nothing about the service is built in.
std::string otherDescription(const std::string& endpoint) {
  // Namespace, parameter names (strSources, answer, who, sources) and SOAP actions all differ from
  // the reference service. The endpoint is spliced into the address element.
  return R"(<?xml version="1.0"?>
<d:definitions xmlns:d="http://schemas.xmlsoap.org/wsdl/" xmlns:b="http://schemas.xmlsoap.org/wsdl/soap/"
  xmlns:x="http://www.w3.org/2001/XMLSchema" xmlns:n="http://example.org/other/" targetNamespace="http://example.org/other/">
 <d:types><x:schema elementFormDefault="qualified" targetNamespace="http://example.org/other/">
  <x:element name="isItemSpam"><x:complexType><x:sequence><x:element name="strSources" type="x:string"/></x:sequence></x:complexType></x:element>
  <x:element name="isItemSpamResponse"><x:complexType><x:sequence><x:element name="answer" type="x:boolean"/></x:sequence></x:complexType></x:element>
  <x:element name="ReportHAM"><x:complexType><x:sequence><x:element name="who" type="x:string"/><x:element name="sources" type="x:string"/></x:sequence></x:complexType></x:element>
  <x:element name="ReportHAMResponse"><x:complexType/></x:element>
 </x:schema></d:types>
 <d:message name="a"><d:part name="parameters" element="n:isItemSpam"/></d:message>
 <d:message name="b"><d:part name="parameters" element="n:isItemSpamResponse"/></d:message>
 <d:message name="c"><d:part name="parameters" element="n:ReportHAM"/></d:message>
 <d:message name="d"><d:part name="parameters" element="n:ReportHAMResponse"/></d:message>
 <d:portType name="P"><d:operation name="isItemSpam"><d:input message="n:a"/><d:output message="n:b"/></d:operation>
  <d:operation name="ReportHAM"><d:input message="n:c"/><d:output message="n:d"/></d:operation></d:portType>
 <d:binding name="B" type="n:P"><b:binding transport="http://schemas.xmlsoap.org/soap/http" style="document"/>
  <d:operation name="isItemSpam"><b:operation soapAction="urn:other:spam"/><d:input><b:body use="literal"/></d:input><d:output><b:body use="literal"/></d:output></d:operation>
  <d:operation name="ReportHAM"><b:operation soapAction="urn:other:ham"/><d:input><b:body use="literal"/></d:input><d:output><b:body use="literal"/></d:output></d:operation></d:binding>
 <d:service name="S"><d:port name="Q" binding="n:B"><b:address location=")" +
         endpoint + R"("/></d:port></d:service>
</d:definitions>)";
}

// The server handler thread and the test both use this. The mutex guards all three vectors.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> bodies, actions;
  std::vector<int> remotePorts;
};

// Builds a response envelope in the description's namespace. An empty result gives an element with
// no child, as ReportHAMResponse expects.
std::string answer(std::string_view element, std::string_view result) {
  std::string xml = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                    "<r:" + std::string(element) + " xmlns:r=\"http://example.org/other/\">";
  if (!result.empty()) xml += "<r:answer>" + std::string(result) + "</r:answer>";
  return xml + "</r:" + std::string(element) + "></s:Body></s:Envelope>";
}

TEST(OtherServiceTest, NamespaceParameterNamesAndActionsComeFromTheDescription) {
  testing::ProxyFreeEnvironment noProxy;
  testing::InProcessServer peer;
  Recorded seen;
  std::atomic<int> spamAnswer{0};
  // The calls get these answers in turn. "true" and "1" read as true, " 0 " (padded with spaces)
  // and "false" read as false, and "maybe" is an error.
  const char* answers[] = {"true", " 0 ", "1", "false", "maybe"};
  // The description names /svc on this same server as the endpoint, so GET serves the description
  // and POST takes the calls.
  peer.server.Get("/svc", [&peer](const httplib::Request&, httplib::Response& res) {
    res.set_content(otherDescription(peer.baseUrl() + "/svc"), "text/xml");
  });
  peer.server.Post("/svc", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(seen.mutex);
      seen.bodies.push_back(req.body);
      seen.actions.push_back(req.get_header_value("SOAPAction"));
      seen.remotePorts.push_back(req.remote_port);
    }
    // The SOAPAction header still has its quotes, so the comparison includes them.
    bool ham = req.get_header_value("SOAPAction") == "\"urn:other:ham\"";
    res.set_content(ham ? answer("ReportHAMResponse", "") : answer("isItemSpamResponse", answers[spamAnswer++]),
                    "text/xml");
  });
  peer.start();

  SoapClient c;
  auto init = c.MSSoapInit(peer.baseUrl() + "/svc?wsdl");
  ASSERT_TRUE(init.ok()) << init.error().message;
  EXPECT_EQ(c.isItemSpam("'a.com'").valueOr(false), true);
  EXPECT_EQ(c.isItemSpam("'a.com'").valueOr(true), false);
  EXPECT_EQ(c.isItemSpam("'a.com'").valueOr(false), true);
  EXPECT_EQ(c.isItemSpam("'a.com'").valueOr(true), false);
  auto odd = c.isItemSpam("'a.com'");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message, "isItemSpam: answer 'maybe' is not a boolean");
  // The name differs from ReportHAM only in letter case, and the call still resolves to that
  // operation.
  auto ham = c.call("reporTHAM", {"7", "'b.com'"});
  ASSERT_TRUE(ham.ok()) << ham.error().message;

  std::lock_guard lock(seen.mutex);
  // Five isItemSpam calls plus one ReportHAM.
  ASSERT_EQ(seen.bodies.size(), 6u);
  EXPECT_EQ(seen.actions[0], "\"urn:other:spam\"");
  // The body uses the description's namespace under the prefix m and the parameter name
  // strSources.
  EXPECT_NE(seen.bodies[0].find("<m:isItemSpam xmlns:m=\"http://example.org/other/\"><m:strSources>'a.com'</m:strSources>"),
            std::string::npos) << seen.bodies[0];
  EXPECT_EQ(seen.actions[5], "\"urn:other:ham\"");
  // Parameters go out in the order the schema lists them.
  EXPECT_NE(seen.bodies[5].find("<m:who>7</m:who><m:sources>'b.com'</m:sources>"), std::string::npos) << seen.bodies[5];
  // One connection for all calls.
  for (int port : seen.remotePorts) EXPECT_EQ(port, seen.remotePorts.front());
}

TEST(OtherServiceTest, HttpErrorsAndAnswersThatAreNotSoap) {
  testing::ProxyFreeEnvironment noProxy;
  testing::InProcessServer peer;
  // The description points at /gone, which is never served, so init succeeds and the call gets a
  // 404.
  peer.server.Get("/svc", [&peer](const httplib::Request&, httplib::Response& res) {
    res.set_content(otherDescription(peer.baseUrl() + "/gone"), "text/xml");
  });
  peer.server.Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>Welcome</body></html>", "text/html");
  });
  peer.start();

  SoapClient c;
  ASSERT_TRUE(c.MSSoapInit(peer.baseUrl() + "/svc").ok());
  auto r = c.isItemSpam("'a.com'");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "isItemSpam: HTTP status 404 from " + peer.baseUrl() + "/gone");

  struct {
    std::string path, want;
  } cases[] = {
      {"/nothing", "HTTP status 404 fetching the service description"},
      {"/html", "not a WSDL 1.1 document"},
  };
  // A path with no handler gives a 404 for the description. An HTML page is rejected as not WSDL.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto init = c.MSSoapInit(peer.baseUrl() + k.path);
    ASSERT_FALSE(init.ok());
    EXPECT_NE(init.error().message.find(k.want), std::string::npos) << init.error().message;
  }
  // A failed MSSoapInit leaves no usable description behind.
  EXPECT_NE(c.isItemSpam("'a.com'").error().message.find("MSSoapInit"), std::string::npos);
}

TEST(OtherServiceTest, ACallThatNeverAnswersTimesOut) {
  testing::ProxyFreeEnvironment noProxy;
  testing::InProcessServer peer;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  peer.server.Get("/svc", [&peer](const httplib::Request&, httplib::Response& res) {
    res.set_content(otherDescription(peer.baseUrl() + "/svc"), "text/xml");
  });
  peer.server.Post("/svc", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // The handler holds the request for up to 20 s, far longer than the client's 500 ms timeouts.
    released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content(answer("isItemSpamResponse", "true"), "text/xml");
  });
  peer.start();

  SoapClient c;
  // Both timeouts are set to 500 ms.
  c.setTimeouts(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  ASSERT_TRUE(c.MSSoapInit(peer.baseUrl() + "/svc").ok());
  auto r = c.isItemSpam("'a.com'");
  {
    // The handler is released before any assertion can return, so it stops waiting instead of
    // blocking for its full 20 s.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Error::Code::kTimeout);
  // The timeout message names the operation and the endpoint.
  EXPECT_NE(r.error().message.find("isItemSpam: " + peer.baseUrl() + "/svc: "), std::string::npos)
      << r.error().message;
}

TEST(OtherServiceTest, CertificatesAreVerified) {
  testing::ProxyFreeEnvironment noProxy;
  testing::TempDir dir;
  auto made = testing::runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(),
                                   "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                                   "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/svc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(otherDescription("https://127.0.0.1/svc"), "text/xml");
  });
  // bind_to_any_port picks a free loopback port. A value of zero or less means the bind failed.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });

  // A certificate no trusted authority signed: refused, never accepted.
  SoapClient c;
  auto init = c.MSSoapInit("https://127.0.0.1:" + std::to_string(port) + "/svc?wsdl");
  // The server is stopped and its thread joined before any assertion. An ASSERT that returned
  // early would otherwise destroy a joinable std::thread, and that calls std::terminate.
  server.stop();
  serving.join();
  ASSERT_FALSE(init.ok());
  EXPECT_NE(init.error().message.find("certificate"), std::string::npos) << init.error().message;
}

}  // namespace
}  // namespace ostrella
