// Reports from the Outlook side with their exact texts at the service,
// the recorded domains, and the Outlook side's launcher.
#include "oe_engine/cls_utility.h"
#include "tests/outlook/outlook_fixture.h"

namespace ostrella::testing {
namespace {

const std::string kSpam = message("spammer@example.net", "buy at http://www.spamvertised.com/now");

TEST_F(OutlookTest, ReportMessageSendsTheReportTextAndRecordsDomains) {
  struct Case {
    const char* memberId;
    const char* sent;
  } cases[] = {{"", "0256"}, {"4711", "4711"}};
  // An empty stored member id is expected to go out as 0256 in the report text, and a set id goes
  // out unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memberId);
    // The recording gateway and the domain list are reset for each case, so the single-call and
    // single-entry checks see only this case's report.
    gateway_.clear();
    store(settings::MemberID, c.memberId);
    store(settings::DomainBlackList, "");
    auto e = engine();
    // Hands the engine the item and the client that reportMessage then works on.
    e->DefineReportMessageValues(Variant(deliver(inbox_, kSpam)), Variant(client_));
    e->reportMessage();
    // The address of the last recipient; header, member line, body.
    ASSERT_EQ(gateway_.calls().size(), 1u);
    EXPECT_EQ(gateway_.calls()[0],
              (Call{"reportSpamByMemberID",
                    {"second@example.org", headerOf(kSpam) + "\n[MEMBERID:" + c.sent + "]\n" + bodyOf(kSpam)}}));
    EXPECT_EQ(stored(settings::DomainBlackList), "SPAMVERTISED.COM");
  }
}

TEST_F(OutlookTest, NothingIsReportedForOtherClassesOrWithoutService) {
  auto e = engine();
  // A text/calendar meeting request is of another item class, and reportMessage sends nothing for
  // it.
  e->DefineReportMessageValues(
      Variant(deliver(inbox_, message("a@example.net", "http://www.spamvertised.com/", "93.184.216.34", "text/calendar; method=REQUEST"))),
      Variant(client_));
  e->reportMessage();
  EXPECT_TRUE(gateway_.calls().empty());
  // A failing service: the domains are not recorded, the failure is logged.
  gateway_.fault(true);
  e->DefineReportMessageValues(Variant(deliver(inbox_, kSpam)), Variant(client_));
  e->reportMessage();
  // The list stays empty because domains are recorded only after the service has taken the report.
  EXPECT_EQ(stored(settings::DomainBlackList), "");
  // Failure lines carry the failing member's qualified name between a bar and " | ", followed by
  // the error text.
  EXPECT_NE(settings_.log("Ostrella").find("|OstrellaUtilOutlook.UtilityOutlook.ReportMessage | "), std::string::npos);
}

TEST_F(OutlookTest, ReportHamSendsTheStoredMemberAndTheQueryList) {
  store(settings::MemberID, "");
  auto e = engine();
  // ReportHAM sends the stored member id as it is, here empty with no default put in its place,
  // and a source list with the item's IP address and the lower-case link domain, each
  // single-quoted and separated by commas.
  e->DefineValuesReportHam(Variant(deliver(inbox_, kSpam)), Variant(client_));
  e->ReportHAM();
  // After the call the engine no longer holds the item it was given.
  EXPECT_TRUE(e->mobjItem.isEmpty());
  ASSERT_EQ(gateway_.calls().size(), 1u);
  EXPECT_EQ(gateway_.calls()[0], (Call{"ReportHAM", {"", "'93.184.216.34','spamvertised.com'"}}));
  // No sources: nothing is sent.
  gateway_.clear();
  e->DefineValuesReportHam(Variant(deliver(inbox_, message("a@example.net", "plain words", "10.0.0.1"))), Variant(client_));
  e->ReportHAM();
  EXPECT_TRUE(gateway_.calls().empty());
}

// Mended: the debug line names the member identifier that was sent.
TEST_F(OutlookTest, RepeatReportLogsTheMemberIdSent) {
  // Debug makes the engine write the report status line checked below.
  store(settings::Debug, "True");
  store(settings::MemberID, "4711");
  // reportRepeatMessage takes the item directly, with no Define call before it.
  engine()->reportRepeatMessage(Variant(deliver(inbox_, kSpam)));
  ASSERT_EQ(gateway_.calls().size(), 1u);
  const std::string log = settings_.log("Ostrella");
  EXPECT_NE(log.find("  - Outlook Report Status: "), std::string::npos) << log;
  // The logged report text must carry the stored 4711, and the value used for an empty id must not
  // appear anywhere in the log.
  EXPECT_NE(log.find(" | REPORT:" + headerOf(kSpam) + "\n[MEMBERID:4711]\n" + bodyOf(kSpam)), std::string::npos) << log;
  EXPECT_EQ(log.find("[MEMBERID:0256]"), std::string::npos);
}

TEST_F(OutlookTest, AddToDomainBlacklistRules) {
  struct Case {
    const char* name;
    std::string before;
    std::string body;
    std::string after;
  } cases[] = {
      {"first domain becomes the list, upper case", "", "http://www.spamvertised.com/", "SPAMVERTISED.COM"},
      {"a short domain is skipped", "", "http://a.io/", ""},
      {"the standards body is skipped", "", "http://www.w3.org/TR/", ""},
      {"a block-list operator is skipped", "", "http://www.sorbs.net/", ""},
      {"the list is upper-cased when written", "old.example", "http://www.spamvertised.com/",
       "OLD.EXAMPLE^SPAMVERTISED.COM"},
      {"a present entry is not added again", "SPAMVERTISED.COM^X.EXAMPLE", "http://spamvertised.com/",
       "SPAMVERTISED.COM^X.EXAMPLE"},
      // Whole entries: a longer listed domain does not hide this one.
      {"a sub-domain entry hides no domain", "SUB.SPAMVERTISED.COM^X.EXAMPLE", "http://spamvertised.com/",
       "SUB.SPAMVERTISED.COM^X.EXAMPLE^SPAMVERTISED.COM"},
      {"every domain of the body, in order", "", "http://www.first-one.com/ and http://second-one.org/",
       "FIRST-ONE.COM^SECOND-ONE.ORG"},
  };
  // Each case writes its own starting list first, so no case inherits the previous case's entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(settings::DomainBlackList, c.before);
    // From the rows: every link domain of the body is taken in order, and short domains, w3.org
    // and sorbs.net are skipped. Entries are joined with ^ and the whole list is upper-cased on
    // write. A domain is added unless it is already present as a whole entry.
    engine()->addToDomainBlacklist(c.body);
    EXPECT_EQ(stored(settings::DomainBlackList), c.after);
  }
}

TEST_F(OutlookTest, FieldsAndRecipients) {
  auto e = engine();
  const Variant item(deliver(inbox_, kSpam));
  EXPECT_EQ(e->GetFromAddress(item), "spammer@example.net");
  EXPECT_EQ(e->GetHeaders(item), headerOf(kSpam));
  EXPECT_EQ(e->GetBody(item), bodyOf(kSpam));
  EXPECT_EQ(e->getToAddress(item), "second@example.org");
  const std::string html = message("a@example.net", "<p>hi</p>", "10.0.0.1", "text/html");
  // An HTML body comes back as raw markup with CRLF appended.
  EXPECT_EQ(e->GetBody(Variant(deliver(inbox_, html))), "<p>hi</p>\r\n");
  // An empty Variant gives an empty address and a logged failure, not an error thrown to the
  // caller.
  EXPECT_EQ(e->GetFromAddress(Variant()), "");
  EXPECT_NE(settings_.log("Ostrella").find("|OstrellaUtilOutlook.UtilityOutlook.GetFromAddress | "), std::string::npos);
}

// The exact names and their order are fixed here, so renaming, moving or adding a member fails
// this test.
TEST_F(OutlookTest, MembersInInterfaceOrder) {
  EXPECT_EQ(outlook::clsUtilityOutlook().memberNames(),
            (std::vector<std::string>{
                "mobjItem", "mobjSpamFolder", "mfrmStatus", "mobjNamespace", "mobjDefaultFolder", "mbolOnlyProcessUnread",
                "mobjSoapClient", "DestroyItemsForProcessing", "KillProcessing", "InitCancelObject",
                "InitializeItemProcessing", "AddItemForProcessing", "DefineReportMessageValues", "DefineSingleItemGlobals",
                "DefineValuesReportHam", "DefineCleanseSingleItemValues", "DefineMultiProcessValues",
                "DefineCleanseNowValues", "reportMessage", "reportRepeatMessage", "getToAddress", "GetFromAddress",
                "GetBody", "GetHeaders", "cleanseSingleItem", "isEmailAddressOnWhitelist", "isEmailAddressOnBlacklist",
                "hasDomainBeenReportedBefore", "multiProcess", "cleanseData", "ReportHAM", "cleanseNow",
                "addToDomainBlacklist"}));
}

TEST_F(OutlookTest, OutlookSideLauncherIsTheEnginesWithItsPolicy) {
  store(settings::Debug, "True");
  store(settings::MemberID, "");
  // Creating by the Outlook utility ProgID yields the engine's oe::clsUtility, which exposes only
  // the four page members listed below.
  auto created = automation::createObject(suite::kOutlookUtilityProgId);
  ASSERT_TRUE(created);
  auto* utility = dynamic_cast<oe::clsUtility*>(created->get());
  ASSERT_NE(utility, nullptr);
  EXPECT_EQ(utility->memberNames(), (std::vector<std::string>{"showWebPage", "showHelp", "showConfigure", "showStats"}));
  // A member outside that list returns no result.
  EXPECT_FALSE((*created)->call("showSpamFolderCreatedMessage"));
  // A failing launcher still lets showStats succeed; the error only appears in the log under the
  // Utility name.
  launcher_->failWith(makeError("no opener"));
  ASSERT_TRUE((*created)->call("showStats"));
  EXPECT_NE(settings_.log("Ostrella").find("|OstrellaUtilOutlook.Utility.showStats | no opener"), std::string::npos);
  launcher_->failWith(std::nullopt);
  ASSERT_TRUE((*created)->call("showConfigure"));
  // Once the failure is cleared, showConfigure launches the OstrellaControl program with no
  // arguments.
  EXPECT_EQ(launcher_->launches().back(), (shell::Launch{shell::Launch::Kind::kProgram, "OstrellaControl", {}}));
}

}  // namespace
}  // namespace ostrella::testing
