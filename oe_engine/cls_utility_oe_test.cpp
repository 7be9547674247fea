// clsUtilityOE against a reporting service that records what it is sent:
// the verdict and its edge cases, the subject tag, counters, reports and
// list edits, and what a failing service leaves behind.
#include "oe_engine/cls_utility_oe.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "platform/launcher_fake.h"
#include "tests/support/recording_gateway.h"
#include "tests/support/scoped_gateway_options.h"
#include "tests/support/test_env.h"

namespace ostrella::oe {
namespace {

using namespace ostrella::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A message from ann@one.example to bob@two.example whose header names one
// public address and whose body links `bodyLinks`.
std::string message(const std::string& bodyText, const std::string& subject = "Subject: Hello") {
  return "Received: from mx.sender.example ([93.184.216.34]) by mail\r\n"
         "From: Ann <ann@one.example>\r\n"
         "To: Bob <bob@two.example>\r\n" +
         subject +
         "\r\n"
         "\r\n" +
         bodyText + "\r\n";
}

// This is the same header with LF line ends and a leading LF, which is the form the report carries
// it in. The expected report is kHeaders + "\n[MEMBERID:id]\n" + body + "\r\n", so the body keeps
// the CRLF that message() gave it.
const std::string kHeaders =
    "\nReceived: from mx.sender.example ([93.184.216.34]) by mail\nFrom: Ann <ann@one.example>\nTo: Bob "
    "<bob@two.example>\nSubject: Hello";

class ClsUtilityOETest : public ::testing::Test {
 protected:
  // Settings go to a store isolated under dir_. OSTRELLA_GATEWAY points the engine at the
  // recording gateway's WSDL. Every log line is collected, so the failure tests can count lines
  // and check their tags.
  ClsUtilityOETest()
      : settings_(dir_.path()),
        gatewayEnv_("OSTRELLA_GATEWAY", gateway_.wsdl()) {
    // The mutex guards log_ against the copy taken in logLines.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
  }
  // The sink captures this, so it is cleared before log_ and logMu_ are destroyed; a later log
  // line would otherwise reach freed members.
  ~ClsUtilityOETest() override { setLogSink(nullptr); }

  // Returns a copy taken under the lock, so a test can index it freely.
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // Deletes the lists, the counters and the member id, so each table case starts from an empty
  // store and counters read from zero. The result is ignored because a value may not be there.
  void resetHive() {
    for (const Setting* s : {&settings::WhiteList, &settings::BlackList, &settings::DomainBlackList,
                             &settings::SafeSendersOnly, &settings::MessagesProcessed, &settings::SpamFound,
                             &settings::SpamReported, &settings::MemberID})
      (void)testing::userHive().deleteValue(s->key, s->name);
  }

  // dir_ is declared first because members are built in declaration order and settings_ is built
  // from dir_.path().
  TempDir dir_;
  IsolatedSettings settings_;
  RecordingGateway gateway_;
  ScopedEnv gatewayEnv_;
  // The spam alert is started through the recording launcher.
  std::shared_ptr<shell::RecordingLauncher> launcher_ = std::make_shared<shell::RecordingLauncher>();
  // Declared after launcher_, so the launcher exists when it is installed and is still alive when
  // installed_ is destroyed.
  shell::ScopedLauncher installed_{launcher_};
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// The whole vector is compared, so both the count and the order of names count, including the
// header accessors GetFrom to GetDate that sit between ReportOEMessage and checkForSpam.
TEST_F(ClsUtilityOETest, MembersInInterfaceOrder) {
  clsUtilityOE engine;
  EXPECT_EQ(engine.memberNames(),
            (std::vector<std::string>{"ReportOEMessage", "GetFrom", "GetFullSubjectLine", "GetTo", "GetHeaders", "GetBody",
                                      "GetDate", "checkForSpam", "cleanseSingleItem", "isEmailAddressOnWhitelist",
                                      "isEmailAddressOnBlacklist", "hasDomainBeenReportedBefore", "updateSubject",
                                      "addToBlacklist", "addToWhitelist", "addToDomainBlacklist", "SafeListSender",
                                      "ReportHAM"}));
}

TEST_F(ClsUtilityOETest, Verdict) {
  const std::string query = "'93.184.216.34','cheap-pills.com'";
  const Call ask{"isItemSpam", {query}};
  struct {
    std::string name;
    std::string whiteList, blackList, domainBlackList, safeSendersOnly;
    bool serviceSays;
    std::string body;
    bool wantSpam;
    std::vector<Call> wantCalls;
  } cases[] = {
      {"safe sender passes unasked, even when safe-only and blocked", "ONE.EXAMPLE", "ann@one.example", "", "True", true,
       "http://www.cheap-pills.com/", false, {}},
      {"safe-only: anyone else is spam, unasked", "friend@x.example", "", "", "True", false,
       "http://www.cheap-pills.com/", true, {}},
      {"safe-only in lower case is off", "", "", "", "true", false, "http://www.cheap-pills.com/", false, {ask}},
      {"blocked sender is spam, unasked", "", "x@y.example^ANN@ONE.EXAMPLE", "", "", false,
       "http://www.cheap-pills.com/", true, {}},
      {"a blocked domain does not block its addresses", "", "one.example", "", "", false,
       "http://www.cheap-pills.com/", false, {ask}},
      {"a longer blocked address containing the sender does not block it", "", "joann@one.example", "", "",
       false, "http://www.cheap-pills.com/", false, {ask}},
      {"a blocked address in another letter case blocks it", "", "x@y.example^Ann@One.Example", "", "", false,
       "http://www.cheap-pills.com/", true, {}},
      {"a sender that is a fragment of the safe list is not safe", "joann@one.example.com", "", "", "True", false,
       "http://www.cheap-pills.com/", true, {}},
      {"the service decides the rest", "", "", "", "", true, "http://www.cheap-pills.com/", true, {ask}},
      {"no domains: only the header address is asked", "", "", "", "", false, "plain text", false,
       {{"isItemSpam", {"'93.184.216.34'"}}}},
      {"stray separators in the safe list match nobody", "a@b.example^^c@d.example^", "", "", "", false,
       "http://www.cheap-pills.com/", false, {ask}},
      {"a leading separator matches nobody either", "^friend@x.example", "", "", "", true,
       "http://www.cheap-pills.com/", true, {ask}},
  };
  // Each case gets a reset store, a cleared gateway and a fresh engine, so the counters and calls
  // belong to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetHive();
    gateway_.clear();
    testing::store(settings::WhiteList, c.whiteList);
    testing::store(settings::BlackList, c.blackList);
    testing::store(settings::DomainBlackList, c.domainBlackList);
    testing::store(settings::SafeSendersOnly, c.safeSendersOnly);
    gateway_.answerSpam(c.serviceSays);
    clsUtilityOE engine;
    const std::string original = message(c.body);
    bool spam = false;
    // For spam, "Subject: Hello" comes back as "Subject: Hello[Ostrella]"; otherwise the message
    // comes back exactly as it was given.
    const std::string result = engine.cleanseSingleItem(original, spam);
    EXPECT_EQ(spam, c.wantSpam);
    EXPECT_EQ(result, c.wantSpam ? message(c.body, "Subject: Hello[Ostrella]") : original);
    EXPECT_EQ(gateway_.calls(), c.wantCalls);
    // One message is counted in every case, including those a list decided without asking the
    // service.
    EXPECT_EQ(testing::storedDword(settings::MessagesProcessed), 1u);
    EXPECT_EQ(testing::storedDword(settings::SpamFound), c.wantSpam ? 1u : 0u);
  }
}

// This message has no Received address and no link, so the query list is empty. No call is made
// and the message is not spam, but it is still counted.
TEST_F(ClsUtilityOETest, NothingToAskIsNotSpam) {
  const std::string bare = "From: a@b.example\r\nSubject: x\r\n\r\nhello\r\n";
  clsUtilityOE engine;
  EXPECT_EQ(engine.checkForSpam(bare), bare);
  EXPECT_THAT(gateway_.calls(), IsEmpty());
  EXPECT_EQ(testing::storedDword(settings::MessagesProcessed), 1u);
}

// The body's host bad.spam-links.net appears in the query as spam-links.net. A spam verdict on a
// body holding a reported domain sends a report, blocks the sender in upper case and counts one
// report. Empty entries from stray "^" separators match nothing.
TEST_F(ClsUtilityOETest, SpamFromAReportedDomainIsReportedAgain) {
  struct {
    std::string name;
    std::string domainBlackList;
    bool serviceSays;
    bool wantReport;
  } cases[] = {
      {"reported domain in spam", "SPAM-LINKS.NET", true, true},
      {"matching is without regard to case", "zzz^Spam-Links.Net", true, true},
      {"good message is never reported", "SPAM-LINKS.NET", false, false},
      {"stray separators report nothing", "^^OTHER.EXAMPLE^", true, false},
  };
  const std::string body = "Visit https://bad.spam-links.net/y now";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetHive();
    gateway_.clear();
    testing::store(settings::DomainBlackList, c.domainBlackList);
    // The stored member id shows up in the report as the [MEMBERID:M7] marker.
    testing::store(settings::MemberID, "M7");
    gateway_.answerSpam(c.serviceSays);
    clsUtilityOE engine;
    const std::string text = message(body);
    (void)engine.checkForSpam(text);
    const Call ask{"isItemSpam", {"'93.184.216.34','spam-links.net'"}};
    if (c.wantReport) {
      // Traced: the LF-joined header, then "\n[MEMBERID:M7]\n", then the body with its own "\r\n".
      const std::string report = kHeaders + "\n[MEMBERID:M7]\n" + body + "\r\n";
      // The first argument is the To address in upper case.
      EXPECT_THAT(gateway_.calls(), ElementsAre(ask, Call{"reportSpamByMemberID", {"BOB@TWO.EXAMPLE", report}}));
      EXPECT_EQ(testing::stored(settings::BlackList), "ANN@ONE.EXAMPLE");
      EXPECT_THAT(testing::stored(settings::DomainBlackList), HasSubstr("SPAM-LINKS.NET"));
      EXPECT_EQ(testing::storedDword(settings::SpamReported), 1u);
    } else {
      EXPECT_THAT(gateway_.calls(), ElementsAre(ask));
      EXPECT_EQ(testing::storedDword(settings::SpamReported), 0u);
    }
  }
}

// Only "False" turns the alert off; lower-case "false" leaves it on. The alert is started as the
// program OstrellaSpamAlert with "1", the number of new spam messages from this check.
TEST_F(ClsUtilityOETest, SpamStartsTheAlertUnlessTurnedOff) {
  struct {
    std::string setting;
    bool wantAlert;
  } cases[] = {{"", true}, {"True", true}, {"false", true}, {"False", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Launches build up across cases on the shared launcher, so only those after `before` belong
    // to this case.
    const auto before = launcher_->launches().size();
    testing::store(settings::AlertNewSpamFound, c.setting);
    // A blocked sender makes the message spam without asking the service, so the case does not
    // depend on the gateway's answer.
    testing::store(settings::BlackList, "ann@one.example");
    clsUtilityOE engine;
    EXPECT_EQ(engine.checkForSpam(message("x")), message("x", "Subject: Hello[Ostrella]"));
    const auto launches = launcher_->launches();
    const std::vector<shell::Launch> started(launches.begin() + static_cast<std::ptrdiff_t>(before), launches.end());
    if (c.wantAlert) {
      EXPECT_EQ(started, (std::vector<shell::Launch>{{shell::Launch::Kind::kProgram, "OstrellaSpamAlert", {"1"}}}));
    } else {
      EXPECT_THAT(started, IsEmpty());
    }
  }
}

// The launch failure writes one line with the ShowSpamAlert tag, followed by " | " and the error's
// description, and checkForSpam still returns the tagged message.
TEST_F(ClsUtilityOETest, AnAlertThatCannotStartIsLoggedAndTheMessageStillTagged) {
  launcher_->failWith(makeError(Error::Code::kNotFound, "OstrellaSpamAlert: No such file or directory"));
  testing::store(settings::BlackList, "ann@one.example");
  clsUtilityOE engine;
  EXPECT_EQ(engine.checkForSpam(message("x")), message("x", "Subject: Hello[Ostrella]"));
  EXPECT_THAT(logLines(), ::testing::Contains(::testing::EndsWith(
                              "|OstrellaUtilOutlook.UtilityOE.ShowSpamAlert | OstrellaSpamAlert: No such file or directory\n")));
}

// The tag goes at the end of the first line of the first header field named Subject. The name may
// be in any case and may have blanks or a tab before the colon. Lines starting with a blank are
// continuations, not fields. Only lines ending in CRLF before the blank line are searched. When
// there is no such field, "Subject: [Ostrella]\r\n" goes at the end of the header. Example: in
// "From: a\r\nSubject: x" the last line has no CRLF, so the new field goes between the two lines.
TEST_F(ClsUtilityOETest, UpdateSubjectTagsTheSubjectLineItself) {
  struct {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "Subject: Hello\r\n\r\nx\r\n", "Subject: Hello[Ostrella]\r\n\r\nx\r\n"},
      {"label in any case", "sUbJeCt:Hi\r\n\r\n", "sUbJeCt:Hi[Ostrella]\r\n\r\n"},
      {"text quoted in an earlier header", "Thread-Topic: subject: hello\r\nSubject: Hello\r\n\r\nx\r\n",
       "Thread-Topic: subject: hello\r\nSubject: Hello[Ostrella]\r\n\r\nx\r\n"},
      {"tagged twice", "Subject: Hi[Ostrella]\r\n\r\n", "Subject: Hi[Ostrella][Ostrella]\r\n\r\n"},
      {"only the first subject line", "Subject: a\r\nSubject: b\r\n\r\n", "Subject: a[Ostrella]\r\nSubject: b\r\n\r\n"},
      // The field name in any case and spacing, as mail programs read it.
      {"lower case", "From: a\r\nsubject: hi\r\n\r\nx\r\n", "From: a\r\nsubject: hi[Ostrella]\r\n\r\nx\r\n"},
      {"mixed case", "SubJect: hi\r\n\r\n", "SubJect: hi[Ostrella]\r\n\r\n"},
      {"blank before the colon", "Subject : hi\r\n\r\n", "Subject : hi[Ostrella]\r\n\r\n"},
      {"tab before the colon", "Subject\t: hi\r\n\r\n", "Subject\t: hi[Ostrella]\r\n\r\n"},
      {"empty subject", "Subject:\r\n\r\n", "Subject:[Ostrella]\r\n\r\n"},
      {"NUL in the field", std::string("Subject: a\0b\r\n\r\n", 16), std::string("Subject: a\0b[Ostrella]\r\n\r\n", 26)},
      {"folded: the first line gets the tag", "Subject: a\r\n long\r\n\r\n", "Subject: a[Ostrella]\r\n long\r\n\r\n"},
      {"a continuation line is no field", "X-A: b\r\n Subject: c\r\nSubject: d\r\n\r\n",
       "X-A: b\r\n Subject: c\r\nSubject: d[Ostrella]\r\n\r\n"},
      {"other fields are not subjects", "X-Subject: a\r\nSubjects: b\r\nSubject: c\r\n\r\n",
       "X-Subject: a\r\nSubjects: b\r\nSubject: c[Ostrella]\r\n\r\n"},
      // Only the header counts; without a subject field there the message
      // gets one at the end of its header.
      {"a subject line in the body is never tagged", "From: a\r\n\r\nSubject: fwd\r\n",
       "From: a\r\nSubject: [Ostrella]\r\n\r\nSubject: fwd\r\n"},
      {"no subject field", "From: a@b.example\r\nTo: c\r\n\r\nSubject is none\r\n",
       "From: a@b.example\r\nTo: c\r\nSubject: [Ostrella]\r\n\r\nSubject is none\r\n"},
      {"empty header", "\r\nbody\r\n", "Subject: [Ostrella]\r\n\r\nbody\r\n"},
      {"header without body", "From: a\r\n", "From: a\r\nSubject: [Ostrella]\r\n"},
      {"an unterminated last line is not examined", "From: a\r\nSubject: x",
       "From: a\r\nSubject: [Ostrella]\r\nSubject: x"},
  };
  // One engine serves every case, since updateSubject reads no settings.
  clsUtilityOE engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument goes in a vector so that invoke can write the tagged text back into args[0].
    std::vector<automation::Variant> args{c.in};
    auto r = engine.invoke("updateSubject", args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->asString(), c.want);
    EXPECT_EQ(args[0].asString(), c.want);  // by reference
  }
}

TEST_F(ClsUtilityOETest, ListTests) {
  struct {
    std::string member;
    std::string list;
    std::string arg;
    bool want;
  } cases[] = {
      {"isEmailAddressOnWhitelist", "", "a@b.example", false},
      {"isEmailAddressOnWhitelist", "a@b.example", "", false},
      {"isEmailAddressOnWhitelist", "X^A@B.EXAMPLE^Y", "a@b.example", true},
      {"isEmailAddressOnWhitelist", "b.example", "a@b.example", true},
      {"isEmailAddressOnWhitelist", "zz^b.ex", "A@B.EXAMPLE", true},
      {"isEmailAddressOnWhitelist", "xq^^zq", "someone@else.example", false},
      {"isEmailAddressOnWhitelist", "^", "someone@else.example", false},
      {"isEmailAddressOnBlacklist", "", "a@b.example", false},
      {"isEmailAddressOnBlacklist", "b.example", "a@b.example", false},
      {"isEmailAddressOnBlacklist", "ZA@B.EXAMPLE", "a@b.example", false},
      {"isEmailAddressOnBlacklist", "x^A@B.EXAMPLE", "a@b.example", true},
      {"isEmailAddressOnBlacklist", "boss@company.example", "ss@company.example", false},
      {"isEmailAddressOnWhitelist", "friend@example.org", "o", false},
      {"isEmailAddressOnWhitelist", "friend@example.org", "@", false},
      {"isEmailAddressOnWhitelist", "friend@example.org", "e.org", false},
      {"isEmailAddressOnBlacklist", "a^^b", "x@y.example", false},
      {"hasDomainBeenReportedBefore", "", "anything", false},
      {"hasDomainBeenReportedBefore", "SPAM.EXAMPLE", "go to www.spam.example today", true},
      {"hasDomainBeenReportedBefore", "^^", "any body", false},
      {"hasDomainBeenReportedBefore", "A.EXAMPLE^", "nothing here", false},
  };
  clsUtilityOE engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + " [" + c.list + "] " + c.arg);
    // hasDomainBeenReportedBefore reads the reported-domain list, so that is the list each of its
    // cases stores.
    const Setting& s = c.member == "isEmailAddressOnWhitelist"   ? settings::WhiteList
                       : c.member == "isEmailAddressOnBlacklist" ? settings::BlackList
                                                                 : settings::DomainBlackList;
    testing::store(s, c.list);
    // Calls through the dispatch table by name; r is empty on failure, which the ASSERT stops on.
    auto r = engine.call(c.member, {c.arg});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->asBool(), c.want);
  }
}

TEST_F(ClsUtilityOETest, AddToBlacklistRejectsUnusableAddresses) {
  struct {
    std::string list;
    std::string address;
    std::string want;
  } cases[] = {
      {"", "a@b.c", "a@b.c"},
      {"", "  a@b ", ""},
      {"", "<a@b.example>", ""},
      {"", "x=y@b.example", ""},
      {"long@b.example^z", "g@b.example", "long@b.example^z^g@b.example"},  // part of an entry is not it
      {"long@b.example^g@b.example", "g@b.example", "long@b.example^g@b.example"},
      {"long@b.example", "g@b.example", "long@b.example^g@b.example"},
  };
  clsUtilityOE engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    testing::store(settings::BlackList, c.list);
    engine.addToBlacklist(c.address);
    EXPECT_EQ(testing::stored(settings::BlackList), c.want);
  }
}

TEST_F(ClsUtilityOETest, AddToDomainBlacklistFiltersAndUpperCases) {
  testing::store(settings::DomainBlackList, "old.example");
  clsUtilityOE engine;
  engine.addToDomainBlacklist(
      message("http://www.cheap-pills.com/x http://www.w3.org/TR http://a.io/ https://bad.spam-links.net/y "
              "http://cheap-pills.com/again"));
  EXPECT_EQ(testing::stored(settings::DomainBlackList), "OLD.EXAMPLE^CHEAP-PILLS.COM^SPAM-LINKS.NET");
}

// With no member id stored, the report's marker reads 0256; the not-spam report passes "" instead.
// Both reports are counted, so SpamReported reads 2.
TEST_F(ClsUtilityOETest, ReportOEMessage) {
  const std::string body = "see http://www.cheap-pills.com/ now";
  const std::string report0256 = kHeaders + "\n[MEMBERID:0256]\n" + body + "\r\n";
  clsUtilityOE engine;
  engine.ReportOEMessage(message(body));
  engine.ReportOEMessage(message(body));
  // Two reports, each on a fresh client; the lists take the entries once.
  const Call report{"reportSpamByMemberID", {"BOB@TWO.EXAMPLE", report0256}};
  EXPECT_THAT(gateway_.calls(), ElementsAre(report, report));
  EXPECT_EQ(testing::stored(settings::BlackList), "ANN@ONE.EXAMPLE");
  EXPECT_EQ(testing::stored(settings::DomainBlackList), "CHEAP-PILLS.COM");
  EXPECT_EQ(testing::storedDword(settings::SpamReported), 2u);

  // Without a To line the report still goes out, to "".
  gateway_.clear();
  // The new sender is appended in upper case after the entry from the earlier reports.
  engine.ReportOEMessage("From: Zed <zed@three.example>\r\n\r\nhi\r\n");
  ASSERT_EQ(gateway_.calls().size(), 1u);
  EXPECT_EQ(gateway_.calls()[0].args[0], "");
  EXPECT_EQ(testing::stored(settings::BlackList), "ANN@ONE.EXAMPLE^ZED@THREE.EXAMPLE");
}

TEST_F(ClsUtilityOETest, ReportHamAndSafeListSender) {
  clsUtilityOE engine;
  engine.SafeListSender(message("http://www.cheap-pills.com/"));
  EXPECT_EQ(testing::stored(settings::WhiteList), "ANN@ONE.EXAMPLE");
  // No member identifier: the not-spam report passes "" (no substitute).
  EXPECT_THAT(gateway_.calls(), ElementsAre(Call{"ReportHAM", {"", "'93.184.216.34','cheap-pills.com'"}}));

  gateway_.clear();
  testing::store(settings::MemberID, "M9");
  engine.ReportHAM("From: a@b.example\r\n\r\nno links\r\n");  // nothing to send
  engine.ReportHAM(message("text"));
  EXPECT_THAT(gateway_.calls(), ElementsAre(Call{"ReportHAM", {"M9", "'93.184.216.34'"}}));
}

// What a failing service leaves behind: the message unchanged, the
// counters and lists untouched, one error line with the member's tag.
TEST_F(ClsUtilityOETest, FailingServiceLeavesTheMessageUnjudged) {
  // With the gateway faulting, checkForSpam returns the text unchanged and counts nothing. After
  // the failed report, the blocked list is still empty and SpamReported is still 0.
  gateway_.fault(true);
  testing::store(settings::MemberID, "M1");
  clsUtilityOE engine;
  const std::string text = message("http://www.cheap-pills.com/");
  EXPECT_EQ(engine.checkForSpam(text), text);
  EXPECT_EQ(testing::storedDword(settings::MessagesProcessed), 0u);
  EXPECT_EQ(testing::storedDword(settings::SpamFound), 0u);
  engine.ReportOEMessage(text);
  EXPECT_EQ(testing::stored(settings::BlackList), "");
  EXPECT_EQ(testing::storedDword(settings::SpamReported), 0u);
  engine.SafeListSender(text);
  EXPECT_EQ(testing::stored(settings::WhiteList), "ANN@ONE.EXAMPLE");  // done before the report failed, stays

  const auto lines = logLines();
  // One line per failing member: its tag, then " | ", then the error's description, which for the
  // check includes the gateway's fault text. The tag for ReportHAM is written "ReportHam".
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("|OstrellaUtilOutlook.UtilityOE.cleanseSingleItem | "));
  EXPECT_THAT(lines[0], HasSubstr("the service is poorly"));
  EXPECT_THAT(lines[1], HasSubstr("|OstrellaUtilOutlook.UtilityOE.ReportOEMessage | "));
  EXPECT_THAT(lines[2], HasSubstr("|OstrellaUtilOutlook.UtilityOE.ReportHam | "));
}

TEST_F(ClsUtilityOETest, ServiceDownLeavesTheMessageUnjudged) {
  // Nothing answers at this address, so making the client already fails in the constructor and
  // writes the Initialize line. The check then fails too and writes its own line, giving two lines
  // in all.
  ScopedEnv down("OSTRELLA_GATEWAY", "http://127.0.0.1:1/gateway/optoutnotifier.asmx?WSDL");
  clsUtilityOE engine;
  const std::string text = message("http://www.cheap-pills.com/");
  EXPECT_EQ(engine.checkForSpam(text), text);
  EXPECT_EQ(testing::storedDword(settings::MessagesProcessed), 0u);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("|OstrellaUtilOutlook.UtilityOE.Initialize | "));
  EXPECT_THAT(lines[1], HasSubstr("|OstrellaUtilOutlook.UtilityOE.cleanseSingleItem | "));
}

// A service that takes the request but never answers: the client's limit
// for a whole request (30 seconds by default, short here) ends the check.
TEST_F(ClsUtilityOETest, ServiceTimeOutLeavesTheMessageUnjudged) {
  // The short limits are set before the engine is made, so its client takes them. Hanging starts
  // only after construction, so set-up succeeds, only the check's request times out, and a single
  // line is logged.
  ScopedGatewayClientOptions shortWait({.connectTimeout = 300ms, .totalTimeout = 300ms});
  clsUtilityOE engine;
  gateway_.hang(true);
  const std::string text = message("http://www.cheap-pills.com/");
  EXPECT_EQ(engine.checkForSpam(text), text);
  // Releases the hung gateway before the fixture is torn down.
  gateway_.hang(false);
  EXPECT_EQ(testing::storedDword(settings::MessagesProcessed), 0u);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("|OstrellaUtilOutlook.UtilityOE.cleanseSingleItem | "));
}

}  // namespace
}  // namespace ostrella::oe
