// The command bar's buttons: block and report, safe-list, configuration,
// the folder cleanse, the statistics and support pages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "common/log.h"
#include "outlook_forms/frm_processing.h"
#include "outlook_forms/frm_small.h"
#include "tests/outlook_addin/addin_host_fixture.h"

namespace ostrella::testing {
namespace {

// An iCalendar meeting request body; sent with a text/calendar content type, it is an item the
// buttons leave alone.
const std::string kMeeting = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR";

class AddinButtonsTest : public AddinHostTest {
 protected:
  AddinButtonsTest() {
    // Nothing watched: what happens to the mail is the buttons' doing.
    store(settings::AutoCheck, "False");
    // Opens an explorer, connects a new add-in, then clears the gateway and records the visible
    // windows, so each test counts only its own calls and windows.
    window_ = app_->openExplorer();
    addin_ = connectNew();
    gateway_.clear();
    windowsBefore_ = visibleWindows();
  }
  ~AddinButtonsTest() override {
    // Closing every top-level widget and processing the events keeps a dialog left open by one
    // test out of the next test's window count.
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    QCoreApplication::processEvents();
  }

  // Clicks the control with `tag` on the window's bars.
  void click(const std::string& tag) {
    // FindControl gets two empty Variants and the tag, so only the tag selects the control; a
    // result that is not an object fails the test and names the tag.
    auto control = window_->commandBars()->call("FindControl", {Variant(), Variant(), tag});
    ASSERT_TRUE(control && control->type() == Variant::Type::kObject) << tag;
    ASSERT_TRUE(control->asObject()->call("Execute"));
  }
  // Replaces the window's selection, which is what the report and safe-list buttons act on.
  void select(std::vector<ObjectRef> items) { window_->selection()->set(std::move(items)); }
  // The visible top-level window of class W, or nullptr.
  template <class W>
  static W* findWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<W*>(w); found && found->isVisible()) return found;
    return nullptr;
  }
  static int visibleWindows() {
    int n = 0;
    // A bool adds 0 or 1 here.
    for (QWidget* w : QApplication::topLevelWidgets()) n += w->isVisible();
    return n;
  }
  int newWindows() const { return visibleWindows() - windowsBefore_; }
  // Keeps the recorded gateway calls of one operation, in the order they were made.
  std::vector<Call> callsOf(const std::string& operation) {
    std::vector<Call> out;
    for (const auto& c : gateway_.calls())
      if (c.operation == operation) out.push_back(c);
    return out;
  }

  std::shared_ptr<mailhost::Explorer> window_;
  std::shared_ptr<outlook::addin::Connect> addin_;
  int windowsBefore_ = 0;
};

TEST_F(AddinButtonsTest, BlockAndReportTwoMailsOfThree) {
  // The counter starts at 5, so two reports bring it to 7.
  storeDword(settings::SpamReported, 5);
  const std::string first = message("first@spam.example", "buy now");
  // The middle item is a meeting request, which the report button skips.
  select({deliver(inbox_, first), deliver(inbox_, message("boss@corp.example", kMeeting, "93.184.216.34", "text/calendar; method=REQUEST")),
          deliver(inbox_, message("second@spam.example", "buy more"))});
  click("Ostrella Report");

  EXPECT_EQ(countIn(spam_), 2);
  EXPECT_EQ(countIn(inbox_), 1);  // the meeting request
  // The senders join the blacklist in selection order, joined with ^.
  EXPECT_EQ(stored(settings::BlackList), "first@spam.example^second@spam.example");
  EXPECT_EQ(storedDword(settings::SpamReported), 7u);
  // One confirmation opens for the whole click, while the reports leave after the click returns,
  // which is why the test waits for them below.
  EXPECT_EQ(newWindows(), 1);  // one confirmation
  // Both reports leave, each with its message as it now lies in Spam.
  ASSERT_TRUE(pumpUntil([&] { return callsOf("reportSpamByMemberID").size() == 2; }));
  const auto reports = callsOf("reportSpamByMemberID");
  ASSERT_EQ(reports[0].args.size(), 2u);
  EXPECT_NE(reports[0].args[1].find("From: <first@spam.example>"), std::string::npos) << reports[0].args[1];
  EXPECT_NE(reports[0].args[1].find("[MEMBERID:0256]"), std::string::npos);
  EXPECT_NE(reports[1].args[1].find("From: <second@spam.example>"), std::string::npos) << reports[1].args[1];
}

// A report still waiting for the service does not hold up the next one's
// click: the host it ran on is dropped without waiting for it.
TEST_F(AddinButtonsTest, AReportInFlightDoesNotHoldUpTheClick) {
  // The first report call does not return until hang is cleared.
  gateway_.hang(true);
  select({deliver(inbox_, message("first@spam.example", "x")), deliver(inbox_, message("second@spam.example", "y"))});
  click("Ostrella Report");
  EXPECT_EQ(countIn(spam_), 2);
  ASSERT_TRUE(pumpUntil([&] { return !callsOf("reportSpamByMemberID").empty(); }));
  // The second report waits for the first one's answer (one client, one
  // call at a time), which has not come: the click returned before it.
  EXPECT_EQ(callsOf("reportSpamByMemberID").size(), 1u);
  gateway_.hang(false);
  ASSERT_TRUE(pumpUntil([&] { return callsOf("reportSpamByMemberID").size() == 2; }));
}

TEST_F(AddinButtonsTest, DoNotShowThisMessageAgain) {
  select({deliver(inbox_, message("spammer@spam.example", "x"))});
  click("Ostrella Report");
  // The confirmation is the frmSpamReported dialog.
  auto* note = findWindow<outlook::forms::frmSpamReported>();
  ASSERT_NE(note, nullptr);
  // Checking the box and pressing OK stores HideReportMessage as True, so the second report below
  // opens no dialog.
  note->chkHideMessage->setChecked(true);
  note->cmdOK->click();
  EXPECT_EQ(stored(settings::HideReportMessage), "True");
  // The dialog closes through the event loop, so the test pumps events until it is gone.
  ASSERT_TRUE(pumpUntil([] { return findWindow<outlook::forms::frmSpamReported>() == nullptr; }));
  select({deliver(inbox_, message("spammer2@spam.example", "y"))});
  click("Ostrella Report");
  EXPECT_EQ(countIn(spam_), 2);
  EXPECT_EQ(findWindow<outlook::forms::frmSpamReported>(), nullptr);
}

TEST_F(AddinButtonsTest, CancelOnTheProcessingWindowStopsTheCleanse) {
  auto folderA = folder("A");
  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) deliver(folderA, message("stranger" + std::to_string(i) + "@example.net", "hello"));
  gateway_.hang(true);  // the first question waits for its answer
  // The first value answers the cleanse prompt, and picked_ is what the folder picker returns.
  cleanseAnswer_ = {true, false};
  picked_ = folderA;
  click("Clean Mailbox Now");
  // The cleanse runs on this host; the later tests expect it to stay null when nothing was
  // started.
  auto host = addin_->asyncHost();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return callsOf("isItemSpam").size() == 1; }));
  auto* progress = findWindow<outlook::forms::ProcessingWindow>();
  ASSERT_NE(progress, nullptr);
  // Close on the processing window asks the run to stop instead of closing the window at once, and
  // stopping() reports that state.
  progress->cmdClose->click();
  EXPECT_TRUE(progress->stopping());
  // The stop is served between two messages, once the first has its answer.
  gateway_.hang(false);
  ASSERT_TRUE(pumpUntil([&] { return !host->running(); }));
  EXPECT_TRUE(host->cancelRequested());
  // Stopped after the first message, or the one after it, should the
  // answer have come before the stop was queued.
  EXPECT_LE(callsOf("isItemSpam").size(), 2u);
  ASSERT_TRUE(pumpUntil([] { return findWindow<outlook::forms::ProcessingWindow>() == nullptr; }));
}

// Each button gets only a meeting request in Spam, which it ignores: no lists or counters change,
// no host is created and no window opens.
TEST_F(AddinButtonsTest, NoMailSelectedDoesNothing) {
  store(settings::BlackList, "old@spam.example");
  storeDword(settings::SpamReported, 5);
  struct {
    std::string name;
    std::string tag;
  } cases[] = {{"report", "Ostrella Report"}, {"safe-list", "Ostrella Unblock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    select({deliver(spam_, message("boss@corp.example", kMeeting, "93.184.216.34", "text/calendar; method=REQUEST"))});
    click(c.tag);
    EXPECT_EQ(countIn(inbox_), 0);
    EXPECT_EQ(stored(settings::BlackList), "old@spam.example");
    EXPECT_EQ(stored(settings::WhiteList), "");
    EXPECT_EQ(storedDword(settings::SpamReported), 5u);
    EXPECT_EQ(addin_->asyncHost(), nullptr);
    EXPECT_EQ(newWindows(), 0);
  }
  // An empty selection opens no message either.
  select({});
  click("Ostrella Report");
  EXPECT_EQ(newWindows(), 0);
}

TEST_F(AddinButtonsTest, HiddenConfirmationStaysHidden) {
  // With the setting already True, no confirmation window appears for either report.
  store(settings::HideReportMessage, "True");
  for (int i = 0; i < 2; ++i) {
    select({deliver(inbox_, message("spammer@spam.example", "x"))});
    click("Ostrella Report");
  }
  EXPECT_EQ(countIn(spam_), 2);
  EXPECT_EQ(newWindows(), 0);
}

TEST_F(AddinButtonsTest, SafeListMovesBackOnlyWhatIsNotInTheInbox) {
  auto inInbox = deliver(inbox_, message("friend@example.org", "hello"), "S");
  // The file path is taken before the click, so the test can check afterwards that this file was
  // not moved.
  const auto inboxFile = mailstore::mailItemOf(Variant(inInbox))->path();
  select({deliver(spam_, message("colleague@example.com", "minutes")), inInbox});
  click("Ostrella Unblock");

  EXPECT_EQ(countIn(spam_), 0);
  EXPECT_EQ(countIn(inbox_), 2);
  EXPECT_TRUE(std::filesystem::exists(inboxFile));  // not moved
  // Both senders join the whitelist in selection order, including the one whose mail was already
  // in the inbox.
  EXPECT_EQ(stored(settings::WhiteList), "colleague@example.com^friend@example.org");
  EXPECT_EQ(newWindows(), 0);  // no message
  // A ham report goes out for each selected item, including the one that stayed where it was.
  ASSERT_TRUE(pumpUntil([&] { return callsOf("ReportHAM").size() == 2; }));
}

TEST_F(AddinButtonsTest, ConfigurationOpensFromBarAndPopup) {
  // The bar button and the popup entry each open one configuration window.
  for (const char* tag : {"Ostrella Home", "Outlook Configuration"}) {
    SCOPED_TRACE(tag);
    const int before = visibleWindows();
    click(tag);
    EXPECT_EQ(visibleWindows(), before + 1);
  }
}

TEST_F(AddinButtonsTest, CleanseRunsOnThePickedFolder) {
  store(settings::BlackList, "foe@example.net");
  auto folderA = folder("A");
  deliver(folderA, message("foe@example.net", "spam"));
  deliver(folderA, message("friend@example.org", "fine"));
  struct {
    std::string name;
    bool answer;
    bool pick;
    int spam;
  } cases[] = {
      {"not confirmed", false, true, 0},
      {"picker cancelled", true, false, 0},
      {"cleansed", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleanseAnswer_ = {c.answer, false};
    // With nullptr the picker returns no folder.
    picked_ = c.pick ? ObjectRef(folderA) : nullptr;
    click("Clean Mailbox Now");
    // Without confirmation or a picked folder, no host starts and no window opens.
    if (!c.spam) {
      EXPECT_EQ(addin_->asyncHost(), nullptr);
      EXPECT_EQ(newWindows(), 0);
      continue;
    }
    EXPECT_NE(addin_->asyncHost(), nullptr);
    EXPECT_EQ(newWindows(), 1);  // the processing window
    // Only the blacklisted sender's mail is moved; the other mail stays in A.
    ASSERT_TRUE(pumpUntil([&] { return countIn(spam_) == 1; }));
    EXPECT_EQ(countIn(folderA), 1);
  }
}

TEST_F(AddinButtonsTest, PagesOpenThroughTheHostedUtility) {
  struct {
    std::string tag;
    std::size_t launches;
  } cases[] = {{"Advanced Spam Reports", 1}, {"Ostrella Stats", 2}, {"Ostrella Support", 3}};
  // Each click adds one launch, so the expected counts add up from row to row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    click(c.tag);
    ASSERT_TRUE(pumpUntil([&] { return launcher_->launches().size() == c.launches; }));
  }
  const auto launches = launcher_->launches();
  EXPECT_EQ(launches[0], launches[1]);  // both statistics buttons open one page
  EXPECT_NE(launches[0], launches[2]);
}

TEST_F(AddinButtonsTest, PageFailuresAreLoggedWithTheButtonsTag) {
  // With the utility class unregistered, each page button fails and logs one line under its own
  // handler name. The class is registered again before the checks so later tests can create it.
  automation::unregisterClass(suite::kOutlookUtilityProgId);
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  for (const char* tag : {"Advanced Spam Reports", "Ostrella Stats", "Ostrella Support"}) click(tag);
  // The sink is cleared before the class is registered again, so only the three button lines are
  // collected.
  setLogSink({});
  outlook::registerOutlookUtilClasses();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("|OstrellaForOutlook.Connect.CBBStats | "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|OstrellaForOutlook.Connect.CBBCurrentStats | "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("|OstrellaForOutlook.Connect.CBBSupport | "), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace ostrella::testing
