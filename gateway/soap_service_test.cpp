// The gateway's SOAP face in process: request reading, the query list
// reader, report texts, the description, and the operations on a store.
#include "gateway/soap_service.h"

#include <gtest/gtest.h>

#include "common/soap_client.h"
#include "tests/support/postgres_server.h"

namespace ostrella::gateway {
namespace {

using Strings = std::vector<std::string>;

// Builds the request with the client's own buildRequest, so these tests send what the client
// sends, with parameters in the given order. If building fails, the test records a non-fatal
// failure and gets "", which handle answers with a fault.
std::string envelope(std::string_view operation, const std::vector<std::pair<std::string, std::string>>& params) {
  soap::Operation op;
  op.name = op.requestElement = operation;
  op.elementNamespace = kServiceNamespace;
  Strings args;
  for (const auto& [name, value] : params) {
    op.parameters.push_back(name);
    args.push_back(value);
  }
  auto xml = soap::buildRequest(op, args);
  EXPECT_TRUE(xml.ok());
  return xml.valueOr("");
}

// One case puts SQL-like text in apostrophes; it must come back as plain data, with the doubled
// apostrophe turned into one.
TEST(SourceListTest, ReadsQuotedAndBareValues) {
  struct {
    std::string_view list;
    Strings want;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {"'a'", {"a"}},
      {"'a','b','c'", {"a", "b", "c"}},
      {" 'a' , 'b' ", {"a", "b"}},
      {"'',''", {"", ""}},
      {"a.example, 10.0.0.1", {"a.example", "10.0.0.1"}},
      {"'x'');DROP TABLE votes;--'", {"x');DROP TABLE votes;--"}},
      {"'it''s'", {"it's"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = parseSourceList(c.list);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SourceListTest, RefusesMalformedLists) {
  // Each case breaks one rule. Some have no closing apostrophe, a missing comma, a value missing
  // before or after a comma, an apostrophe ending a bare value, or text after a quoted value.
  for (std::string_view list : {"'a", "'a' 'b'", "'a',", ",'a'", "'a',,'b'", "a'b'", "'a'b"}) {
    SCOPED_TRACE(list);
    auto got = parseSourceList(list);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Error::Code::kInvalidArgument);
  }
}

TEST(RequestTest, ReadsOperationAndParametersByLocalName) {
  // Uses arbitrary prefixes e and q and an unprefixed queryList, so reading must go by local name.
  // The &#13; checks that a character reference keeps its CR.
  auto request = parseRequest(
      "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Header/><e:Body>"
      "<q:ReportHAM xmlns:q=\"urn:any\"><q:memberID>42</q:memberID><queryList>'a'&#13;</queryList></q:ReportHAM>"
      "</e:Body></e:Envelope>");
  ASSERT_TRUE(request.ok()) << request.error().message;
  EXPECT_EQ(request->operation, "ReportHAM");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request->parameters, (Pairs{{"memberID", "42"}, {"queryList", "'a'\r"}}));
}

TEST(RequestTest, RefusesWhatIsNotARequest) {
  struct {
    std::string name, xml;
  } cases[] = {
      {"not XML", "<Envelope"},
      {"empty", ""},
      {"wrong namespace", "<Envelope xmlns=\"urn:other\"><Body><x/></Body></Envelope>"},
      {"no body", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>"},
      {"empty body",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body> </s:Body></s:Envelope>"},
      {"document type",
       "<!DOCTYPE s:Envelope [<!ENTITY big \"xxxxxxxx\">]><s:Envelope "
       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><a>&big;</a></s:Body></s:Envelope>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseRequest(c.xml).ok());
  }
}

TEST(ReportTest, FindsMemberAndSources) {
  // The "[MEMBERID:fake]" in the Subject line does not open a line, so the member is m-1. The
  // expected sources are the header's Received address, then the body's domain and address, in
  // that order.
  auto report = readReport(
      "Received: from x ([81.2.69.160]) by mx\r\nSubject: [MEMBERID:fake]\r\n\n[MEMBERID:m-1]\n"
      "Visit http://www.spam-shop.com/buy and http://81.2.69.161/\r\n");
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->member, "m-1");
  EXPECT_EQ(report->sources, (Strings{"81.2.69.160", "spam-shop.com", "81.2.69.161"}));

  // The marker at offset 0 counts, and an empty id is allowed.
  auto bare = readReport("[MEMBERID:]\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->member, "");
  EXPECT_TRUE(bare->sources.empty());

  EXPECT_FALSE(readReport("Subject: x\n\nbody").ok());
  // The marker is present but has no closing ']'.
  EXPECT_FALSE(readReport("Subject: x\n[MEMBERID:12").ok());
}

// A round trip: the client's parseDescription must find each operation, with its parameters in
// table order and its element namespace.
TEST(DescriptionTest, TheClientReadsTheServicesDescription) {
  auto store = VoteStore::open(":memory:");
  ASSERT_TRUE(store.ok());
  SoapService service(**store, {});
  auto description = soap::parseDescription(service.description("http://127.0.0.1:1/gateway/optoutnotifier.asmx"));
  ASSERT_TRUE(description.ok()) << description.error().message;
  EXPECT_EQ(description->endpoint, "http://127.0.0.1:1/gateway/optoutnotifier.asmx");
  struct {
    std::string_view name;
    Strings parameters;
  } cases[] = {
      {"isItemSpam", {"queryList"}},
      {"reportSpamByMemberID", {"recipient", "reportText"}},
      {"ReportHAM", {"memberID", "queryList"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const soap::Operation* op = description->find(c.name);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->parameters, c.parameters);
    EXPECT_EQ(op->elementNamespace, kServiceNamespace);
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = VoteStore::open(ostrella::testing::testStore());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(*opened);
  }
  SoapReply call(SoapService& service, std::string_view operation,
                 const std::vector<std::pair<std::string, std::string>>& params) {
    return service.handle(envelope(operation, params));
  }
  // The result text of a successful call.
  std::string result(SoapService& service, std::string_view operation,
                     const std::vector<std::pair<std::string, std::string>>& params) {
    // A status other than 200 is reported as a test failure, and a response that will not parse
    // comes back as "<error>".
    SoapReply reply = call(service, operation, params);
    EXPECT_EQ(reply.status, 200) << reply.body;
    soap::Operation op;
    op.name = operation;
    op.responseElement = std::string(operation) + "Response";
    return soap::parseResponse(reply.body, op).valueOr("<error>");
  }
  std::string spamReport(std::string_view member, std::string_view domain) {
    // A report with one header line, the marker line and one URL, so exactly one source, the
    // domain, is recorded.
    return "Subject: hi\r\n\n[MEMBERID:" + std::string(member) + "]\nhttp://www." + std::string(domain) + "/\r\n";
  }

  std::unique_ptr<VoteStore> store_;
};

TEST_F(ServiceTest, VotesAndVerdicts) {
  SoapService service(*store_, {});
  // With no votes the verdict is false. After m1's spam report, under the default minMembers of 1,
  // a list that holds spam-shop.com anywhere is true, and an empty list stays false.
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'spam-shop.com'"}}), "false");
  EXPECT_EQ(result(service, "reportSpamByMemberID",
                   {{"recipient", "me@example.org"}, {"reportText", spamReport("m1", "spam-shop.com")}}),
            "OK: 1 sources recorded");
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'other.com','spam-shop.com'"}}), "true");
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'other.com'"}}), "false");
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", ""}}), "false");

  // One not-spam vote evens it out: spam must outweigh not-spam.
  EXPECT_EQ(result(service, "ReportHAM", {{"memberID", "m2"}, {"queryList", "'spam-shop.com'"}}), "");
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'spam-shop.com'"}}), "false");
  // The same member reporting again does not tip it: one ballot per member.
  (void)result(service, "reportSpamByMemberID", {{"recipient", "r"}, {"reportText", spamReport("m1", "spam-shop.com")}});
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'spam-shop.com'"}}), "false");
  (void)result(service, "reportSpamByMemberID", {{"recipient", "r"}, {"reportText", spamReport("m3", "spam-shop.com")}});
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'spam-shop.com'"}}), "true");

  // Both of m1's spam reports are counted, even though the second did not change the verdict.
  auto counts = store_->counts("m1");
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->spamReports, 2);
  EXPECT_EQ(counts->spamVotes, 2);
  EXPECT_EQ(store_->counts("m2")->hamReports, 1);
}

TEST_F(ServiceTest, MinimumOfDistinctMembers) {
  SoapService service(*store_, {.minMembers = 2});
  // Three reports from m1 count as one member, below minMembers of 2; m2's report makes two, and
  // the verdict turns true.
  for (int i = 0; i < 3; ++i) {
    (void)result(service, "reportSpamByMemberID", {{"recipient", "r"}, {"reportText", spamReport("m1", "spam-shop.com")}});
  }
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'spam-shop.com'"}}), "false");
  (void)result(service, "reportSpamByMemberID", {{"recipient", "r"}, {"reportText", spamReport("m2", "spam-shop.com")}});
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", "'spam-shop.com'"}}), "true");
}

TEST_F(ServiceTest, ReportsOverTheRateLimitsGetAFaultAndStoreNothing) {
  SoapService service(*store_, {.minMembers = 1, .limits = {.perMember = 2, .perAddress = 3, .windowSeconds = 3600}});
  auto spam = [&](std::string_view member, std::string_view client) {
    return service.handle(envelope("reportSpamByMemberID", {{"recipient", "r"}, {"reportText", spamReport(member, "a.com")}}),
                          client);
  };
  auto ham = [&](std::string_view member, std::string_view client) {
    return service.handle(envelope("ReportHAM", {{"memberID", std::string(member)}, {"queryList", "'a.com'"}}), client);
  };
  struct {
    std::string name;
    SoapReply reply;
    bool accepted;
  } cases[] = {
      {"m1's first", spam("m1", "10.0.0.1"), true},
      {"m1's second, not spam", ham("m1", "10.0.0.2"), true},
      {"m1's third", spam("m1", "10.0.0.3"), false},
      {"m1's third, not spam", ham("m1", "10.0.0.3"), false},
      {"the second from 10.0.0.1", spam("m2", "10.0.0.1"), true},
      {"the third from 10.0.0.1", ham("m2", "10.0.0.1"), true},
      {"the fourth from 10.0.0.1", ham("m3", "10.0.0.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.accepted ? 200 : 500);
    if (!c.accepted) {
      EXPECT_NE(c.reply.body.find("<faultcode>soap:Client</faultcode><faultstring>rate limit: too many reports"),
                std::string::npos)
          << c.reply.body;
    }
  }
  EXPECT_EQ(store_->reportCount().valueOr(-1), 4);
}

TEST_F(ServiceTest, SqlInjectionIsStoredAndAnsweredAsData) {
  SoapService service(*store_, {});
  const std::string attack = "'x'');DROP TABLE votes;--'";
  // The memberID and the list both hold SQL-like text. Both are stored as given, and the list's
  // value has its doubled apostrophe turned into one.
  EXPECT_EQ(result(service, "ReportHAM", {{"memberID", "'); DELETE FROM reports;--"}, {"queryList", attack}}), "");
  EXPECT_EQ(result(service, "isItemSpam", {{"queryList", attack}}), "false");
  EXPECT_EQ(store_->voteCount("x');DROP TABLE votes;--").valueOr(-1), 1);
  EXPECT_EQ(store_->counts("'); DELETE FROM reports;--")->hamReports, 1);
}

TEST_F(ServiceTest, MistakesGetFaultsAndChangeNothing) {
  SoapService service(*store_, {});
  struct {
    std::string name, body, fault;
  } cases[] = {
      {"malformed XML", "<soap:Envelope", "soap:Client"},
      {"unknown operation", envelope("dropEverything", {}), "unknown operation 'dropEverything'"},
      {"malformed list", envelope("ReportHAM", {{"memberID", "m"}, {"queryList", "'a','b"}}), "closing apostrophe"},
      {"report without marker",
       envelope("reportSpamByMemberID", {{"recipient", "r"}, {"reportText", "Subject: x\n\nhttp://a.com/"}}), "MEMBERID"},
      // Arguments swapped: the report text is not where it belongs.
      {"argument order", envelope("reportSpamByMemberID", {{"recipient", spamReport("m", "a.com")}, {"reportText", "r"}}),
       "MEMBERID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoapReply reply = service.handle(c.body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("<soap:Fault><faultcode>soap:Client</faultcode>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(c.fault), std::string::npos) << reply.body;
  }
  // None of the failed calls left a vote or report for the values they carried.
  EXPECT_EQ(store_->voteCount("a").valueOr(-1), 0);
  EXPECT_EQ(store_->voteCount("a.com").valueOr(-1), 0);
  EXPECT_EQ(store_->counts("m")->hamReports + store_->counts("m")->spamReports, 0);
}

}  // namespace
}  // namespace ostrella::gateway
