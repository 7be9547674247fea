// The verdict of cleanseSingleItem on items of a Maildir store, against the
// recording reporting service; the queue on its timer in a thread host.
#include "tests/outlook/outlook_fixture.h"

namespace ostrella::testing {
namespace {

// One row of the verdict table: the four list settings, the message, how the recording service
// answers, the expected verdict, and the service operations expected in order.
struct VerdictCase {
  const char* name;
  std::string whiteList, blackList, domainBlackList, safeSendersOnly;
  std::string from, body;
  // Read only in rows where the service is asked.
  bool serviceSaysSpam = false;
  bool serviceFails = false;
  // True means the item must land in the spam folder, set SpamFound to 1 and start one alert.
  bool spam;
  std::vector<std::string> operations;  // the service calls, in order
};

TEST_F(OutlookTest, VerdictTable) {
  const std::string link = "see http://www.spamvertised.com/offer";
  VerdictCase cases[] = {
      {"safe sender, also blocked: good, nothing asked", "friend@example.com", "friend@example.com", "", "",
       "friend@example.com", link, true, false, false, {}},
      {"safe domain entry accepts its addresses", "example.com", "", "", "True", "anyone@sub.example.com", link, true,
       false, false, {}},
      {"safe senders only: spam, service not asked, no repeat report", "", "bad@example.net", "", "True",
       "bad@example.net", link, false, false, true, {}},
      {"blocked sender: spam, reported again at once", "", "bad@example.net", "", "", "bad@example.net", link, false,
       false, true, {"reportSpamByMemberID"}},
      {"blocked and naming a reported domain: reported twice", "", "bad@example.net", "SPAMVERTISED.COM", "",
       "bad@example.net", link, false, false, true, {"reportSpamByMemberID", "reportSpamByMemberID"}},
      {"the service says spam", "", "", "", "", "someone@example.net", link, true, false, true, {"isItemSpam"}},
      {"the service says good", "", "", "", "", "someone@example.net", link, false, false, false, {"isItemSpam"}},
      {"the service fails: good", "", "", "", "", "someone@example.net", link, true, true, false, {"isItemSpam"}},
      {"service spam naming a reported domain: reported", "", "", "spamvertised.com", "", "someone@example.net", link,
       true, false, true, {"isItemSpam", "reportSpamByMemberID"}},
      // Mended: an empty entry accepts no sender and names no domain.
      {"empty safe-list entries accept nobody", "^friend@example.com^^", "", "", "", "someone@example.net", link, true,
       false, true, {"isItemSpam"}},
      {"an empty reported-domain entry matches no body", "", "", "^", "True", "someone@example.net", link, false, false,
       true, {}},
      // Mended: no test of the whole list's text on the safe list.
      {"a part of a safe address is no safe sender", "friend@example.com", "", "", "True", "end@example.com", link,
       false, false, true, {}},
      // Whole entries on the blocked list.
      {"a longer blocked address blocks no part of it", "", "xbad@example.net", "", "", "bad@example.net", "no links",
       false, false, false, {}},
      {"a blocked domain blocks no address", "", "example.net", "", "", "bad@example.net", "no links", false, false,
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every list and the safe-senders switch is rewritten for each row, so no setting carries over
    // from an earlier row.
    store(settings::WhiteList, c.whiteList);
    store(settings::BlackList, c.blackList);
    store(settings::DomainBlackList, c.domainBlackList);
    store(settings::SafeSendersOnly, c.safeSendersOnly);
    // The counters are zeroed so the checks below can require exactly 0 or 1.
    storeDword(settings::SpamFound, 0);
    storeDword(settings::MessagesProcessed, 0);
    gateway_.clear();
    gateway_.answerSpam(c.serviceSaysSpam);
    gateway_.fault(c.serviceFails);
    // A launcher failure left over from an earlier row would otherwise stop the alert launch
    // counted below.
    launcher_->failWith(std::nullopt);
    const auto before = launcher_->launches().size();
    const std::int64_t spamBefore = countIn(spam_);
    auto item = deliver(inbox_, message(c.from, c.body, c.body == "no links" ? "10.0.0.1" : "93.184.216.34"));
    engine()->cleanseSingleItem(Variant(item));
    // The rows fix the order of checks. A safe-listed sender is good with nothing asked, even when
    // blocked. Safe-senders-only marks spam with no call. A blocked sender is spam and is reported
    // at once. Otherwise isItemSpam decides, and a service failure counts as good. A reported
    // domain in the body adds one report after a spam verdict.
    EXPECT_EQ(operations(), c.operations);
    EXPECT_EQ(countIn(spam_), spamBefore + (c.spam ? 1 : 0));
    EXPECT_EQ(storedDword(settings::SpamFound), c.spam ? 1u : 0u);
    // MessagesProcessed counts each judged item, good or spam.
    EXPECT_EQ(storedDword(settings::MessagesProcessed), 1u);
    EXPECT_EQ(launcher_->launches().size(), before + (c.spam ? 1 : 0));
    if (c.spam) {
      // Each spam verdict here launches OstrellaSpamAlert with the count 1.
      EXPECT_EQ(launcher_->launches().back(), (shell::Launch{shell::Launch::Kind::kProgram, "OstrellaSpamAlert", {"1"}}));
    }
  }
}

TEST_F(OutlookTest, QueryListGoesToTheService) {
  gateway_.answerSpam(false);
  engine()->cleanseSingleItem(Variant(deliver(inbox_, message("a@example.net", "http://www.spamvertised.com/x"))));
  ASSERT_EQ(gateway_.calls().size(), 1u);
  EXPECT_EQ(gateway_.calls()[0], (Call{"isItemSpam", {"'93.184.216.34','spamvertised.com'"}}));
}

// Signed, calendar, delivery-report and encrypted items are skipped before any counting. That
// holds even with SafeSendersOnly set, which would otherwise make each unlisted sender spam.
TEST_F(OutlookTest, OtherClassesAreNeitherJudgedNorCounted) {
  store(settings::SafeSendersOnly, "True");
  struct Case {
    const char* contentType;
  } cases[] = {{"multipart/signed; boundary=b"}, {"text/calendar; method=REQUEST"},
               {"multipart/report; report-type=delivery-status; boundary=b"}, {"application/pkcs7-mime"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    engine()->cleanseSingleItem(Variant(deliver(inbox_, message("a@example.net", "x", "93.184.216.34", c.contentType))));
  }
  EXPECT_EQ(countIn(spam_), 0);
  EXPECT_EQ(storedDword(settings::MessagesProcessed), 0u);
  EXPECT_TRUE(gateway_.calls().empty());
}

TEST_F(OutlookTest, AutoReadAndMoveToSpamFolder) {
  // SafeSendersOnly makes the unlisted sender spam without a service call, so each row reaches the
  // move and read-mark steps.
  store(settings::SafeSendersOnly, "True");
  struct Case {
    const char* autoRead;
    const char* moveToSpam;
    bool moved;
    bool unread;
  } cases[] = {{"", "", true, true}, {"True", "", true, false}, {"true", "True", true, true}, {"True", "False", false, false}};
  // By the rows: empty settings move the item and leave it unread, AutoRead "True" marks it read,
  // lower-case "true" leaves it unread, and MoveToSpamFolder "False" keeps it in the inbox.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.autoRead) + "/" + c.moveToSpam);
    store(settings::AutoRead, c.autoRead);
    store(settings::MoveToSpamFolder, c.moveToSpam);
    // Both folders are emptied for each row, so countIn and item(1) see only this row's message.
    for (const auto& f : {inbox_, spam_})
      for (const auto& sub : {"new", "cur"})
        for (auto& e : std::filesystem::directory_iterator(f->path() / sub)) std::filesystem::remove(e);
    engine()->cleanseSingleItem(Variant(deliver(inbox_, message("a@example.net", "x"))));
    auto where = c.moved ? spam_ : inbox_;
    ASSERT_EQ(countIn(where), 1);
    auto item = *mailstore::MailItems(where).item(1);
    EXPECT_EQ(*item->call("UnRead"), Variant(c.unread));
  }
}

// Mended: after a move, mobjItem is the moved item, so a report that
// follows reaches the service.
TEST_F(OutlookTest, TheItemMoveReturnedIsUsedAfterwards) {
  store(settings::SafeSendersOnly, "True");
  auto e = engine();
  const std::string m = message("a@example.net", "x");
  e->DefineCleanseSingleItemValues(Variant(deliver(inbox_, m)), Variant(ObjectRef(spam_)), Variant(client_));
  // Passes the engine's own mobjItem, which the cleanse replaces with the moved item that
  // reportMessage then reads.
  e->cleanseSingleItem(e->mobjItem);
  ASSERT_EQ(countIn(spam_), 1);
  e->reportMessage();
  ASSERT_EQ(gateway_.calls().size(), 1u);
  EXPECT_EQ(gateway_.calls()[0],
            (Call{"reportSpamByMemberID", {"second@example.org", headerOf(m) + "\n[MEMBERID:0256]\n" + bodyOf(m)}}));
  // No ReportMessage failure line may appear in the log.
  EXPECT_EQ(settings_.log("Ostrella").find("ReportMessage"), std::string::npos) << settings_.log("Ostrella");
}

TEST_F(OutlookTest, FailingAlertIsLogged) {
  store(settings::SafeSendersOnly, "True");
  // The alert launch fails, but the move still happens and the error is logged under
  // showSpamAlert.
  launcher_->failWith(makeError("OstrellaSpamAlert: No such file or directory"));
  engine()->cleanseSingleItem(Variant(deliver(inbox_, message("a@example.net", "x"))));
  EXPECT_EQ(countIn(spam_), 1);
  EXPECT_NE(settings_.log("Ostrella").find("|OstrellaUtilOutlook.UtilityOutlook.showSpamAlert | OstrellaSpamAlert: No such file"),
            std::string::npos);
}

TEST_F(OutlookTest, QueueChecksItemsInArrivalOrderOnItsTimer) {
  threadhost::ThreadHost host;
  ASSERT_TRUE(host.createObject(suite::kUtilityOutlookProgId));
  auto sync = host.syncObject();
  // Setup runs as InitCancelObject, DefineSingleItemGlobals, then InitializeItemProcessing, all
  // before any item is added.
  ASSERT_TRUE(sync->call("InitCancelObject", {host.cancelEvent()}));
  ASSERT_TRUE(sync->call("DefineSingleItemGlobals", {Variant(client_), Variant(ObjectRef(spam_))}));
  ASSERT_TRUE(sync->call("InitializeItemProcessing"));
  gateway_.answerSpam(false);
  for (const char* name : {"one", "two", "three"})
    ASSERT_TRUE(sync->call("AddItemForProcessing",
                           {Variant(deliver(inbox_, message(std::string(name) + "@example.net",
                                                            std::string("http://www.") + name + ".com/x")))}));
  // Items are judged later on the object's timer, not inside AddItemForProcessing, so the test
  // polls the counter until all three are done.
  ASSERT_TRUE(eventually([&] { return storedDword(settings::MessagesProcessed) == 3; }));
  const auto calls = gateway_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The query lists follow the order in which the items were added.
  EXPECT_EQ(calls[0].args[0], "'93.184.216.34','one.com'");
  EXPECT_EQ(calls[1].args[0], "'93.184.216.34','two.com'");
  EXPECT_EQ(calls[2].args[0], "'93.184.216.34','three.com'");
  // Cancel is requested before DestroyItemsForProcessing, which is expected to acknowledge the
  // cancel event exactly once.
  host.setCancelRequested(true);
  ASSERT_TRUE(sync->call("DestroyItemsForProcessing"));
  EXPECT_EQ(threadhost::cancel::acknowledgements(host.cancelEvent()), 1);
  host.shutDown(true);
}

// Mail handed over while the queue's run is judging joins that run (it is
// not left for the next tick), and the run starts one alert for all the
// spam it found instead of one program per message.
TEST_F(OutlookTest, ItemsHandedOverDuringARunJoinItAndTheRunAlertsOnce) {
  threadhost::ThreadHost host;
  ASSERT_TRUE(host.createObject(suite::kUtilityOutlookProgId));
  auto sync = host.syncObject();
  ASSERT_TRUE(sync->call("InitCancelObject", {host.cancelEvent()}));
  ASSERT_TRUE(sync->call("DefineSingleItemGlobals", {Variant(client_), Variant(ObjectRef(spam_))}));
  ASSERT_TRUE(sync->call("InitializeItemProcessing"));
  gateway_.answerSpam(true);
  // hang keeps the first isItemSpam call waiting, so the run is still busy when the next two items
  // arrive.
  gateway_.hang(true);
  auto mail = [&](const std::string& name) {
    return Variant(deliver(inbox_, message(name + "@example.net", "http://www." + name + ".com/x")));
  };
  ASSERT_TRUE(sync->call("AddItemForProcessing", {mail("one")}));
  // Waits until the run is inside the service call for "one".
  ASSERT_TRUE(eventually([&] { return gateway_.calls().size() == 1; }));
  // The run is judging "one"; these two are handed over meanwhile (queued
  // on the host's thread without waiting for it).
  ASSERT_TRUE(host.asyncObject()->call("Begin_AddItemForProcessing", {mail("two")}));
  ASSERT_TRUE(host.asyncObject()->call("Begin_AddItemForProcessing", {mail("three")}));
  // Releasing the service lets the run go on to the two items handed over meanwhile.
  gateway_.hang(false);
  ASSERT_TRUE(eventually([&] { return countIn(spam_) == 3; }));
  ASSERT_TRUE(eventually([&] { return !alerts().empty(); }));
  host.shutDown(true);
  // A single launch with the count 3 shows that all three spam verdicts were gathered into one
  // run's alert.
  EXPECT_EQ(alerts(), (std::vector<shell::Launch>{{shell::Launch::Kind::kProgram, "OstrellaSpamAlert", {"3"}}}));
}

TEST_F(OutlookTest, ListTestsByName) {
  // A domain entry written with a leading @, plus an empty entry between carets; the empty-address
  // case below expects that empty entry to match nothing.
  store(settings::WhiteList, "@friends.example^^");
  store(settings::BlackList, "bad@example.net");
  store(settings::DomainBlackList, "SPAMVERTISED.COM");
  auto e = engine();
  struct Case {
    const char* member;
    const char* argument;
    bool expected;
  } cases[] = {
      {"isEmailAddressOnWhitelist", "ann@friends.example", true},
      {"isEmailAddressOnWhitelist", "ann@example.net", false},
      {"isEmailAddressOnWhitelist", "", false},
      {"isEmailAddressOnBlacklist", "BAD@example.net", true},
      {"isEmailAddressOnBlacklist", "ad@example.net", false},
      {"hasDomainBeenReportedBefore", "go to www.spamvertised.com now", true},
      {"hasDomainBeenReportedBefore", "nothing here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "(" + c.argument + ")");
    // Calling by member name returns an optional Variant, so the boolean result is compared as a
    // Variant.
    EXPECT_EQ(*e->call(c.member, {c.argument}), Variant(c.expected));
  }
  // While a BrokenSettings object exists, the whitelist test is expected to answer false for the
  // same address that matched above.
  BrokenSettings broken;
  EXPECT_EQ(*e->call("isEmailAddressOnWhitelist", {"ann@friends.example"}), Variant(false));
}

}  // namespace
}  // namespace ostrella::testing
