// Connection and teardown of the add-in in the mail program's window: the
// command bar and its controls, the Spam folder and its shortcut, the
// statistics caption, the one-time import, the connection check, and what
// the explorer's Close takes down again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "mail_host/addin_site.h"
#include "mail_host/host_application.h"
#include "outlook_addin/button_faces.h"
#include "tests/outlook_addin/addin_host_fixture.h"
#include "widgets/message_box.h"

namespace ostrella::testing {
namespace {

using outlook::addin::buttonFace;

class AddinConnectTest : public AddinHostTest {};

// Each case sets ShowStats and the edition setting, opens a window, connects, then walks the bar's
// top-level controls and the popup's entries field by field before closing the window again.
TEST_F(AddinConnectTest, TheBarHoldsTheDesignedControls) {
  // Want holds the expected properties of one control; only type 1 controls are also checked for
  // style, face picture and Temporary, so the type 10 entry is compared on the shared fields
  // alone.
  struct Want {
    std::int32_t type;
    std::string caption, tag, tooltip, face;
    std::int32_t style;
    bool enabled, visible, beginGroup;
  };
  const Want report{1, "Add to Blocked", "Ostrella Report", "Block and Report Message", "OSTRELLA", 3, true, true, false};
  const Want unblock{1, "Add to SafeList", "Ostrella Unblock", "Add Sender to SafeList", "SAFELIST", 3, true, true, false};
  const Want home{1, "Outlook Configuration", "Ostrella Home", "", "CONFIGURE", 3, true, true, false};
  const Want configure{10, "Configure", "Ostrella Config", "", "", 0, true, true, false};
  // The caption expects 12 because SpamFound is stored as 12 once, before any case runs.
  const Want stats{1, "Spam Found: 12", "Ostrella Stats", "Ostrella Statistics", "REPORTS", 3, true, true, false};
  // entry builds a popup item of type 1 and style 3 with no tooltip and an empty face name;
  // caption and tag are given separately because one edition changes the caption but keeps the
  // tag.
  auto entry = [](std::string caption, std::string tag) { return Want{1, caption, tag, "", "", 3, true, true, false}; };
  struct {
    std::optional<std::string> showStats, edition;
    std::vector<Want> bar, popup;
  } cases[] = {
      {std::nullopt, std::nullopt, {report, unblock, home, configure, stats},
       {entry("Clean Mailbox Now", "Clean Mailbox Now"), entry("Advanced Spam Reports", "Advanced Spam Reports"),
        entry("Ostrella Support", "Ostrella Support"), entry("Outlook Configuration", "Outlook Configuration")}},
      {"0", "BRWL", {report, unblock, home, configure},
       {entry("Clean Mailbox Now", "Clean Mailbox Now"), entry("Advanced Spam Reports", "Advanced Spam Reports"),
        entry("Brightwall Support", "Ostrella Support"), entry("Outlook Configuration", "Outlook Configuration")}},
      {"1", "TRN1", {report, unblock, home, configure, stats},
       {entry("Clean Mailbox Now", "Clean Mailbox Now"), entry("Advanced Spam Reports", "Advanced Spam Reports"),
        entry("Ostrella Support", "Ostrella Support"), entry("Outlook Configuration", "Outlook Configuration")}},
  };
  // With ShowStats "0" the fifth control is absent; with "BRWL" the support entry reads
  // "Brightwall Support" while its tag stays "Ostrella Support"; "TRN1" yields the standard
  // layout.
  storeDword(settings::SpamFound, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.showStats.value_or("unset") + " " + c.edition.value_or("standard"));
    // setOrDelete removes the value when the optional is empty, so "unset" in the trace means the
    // setting is absent rather than empty.
    setOrDelete(settings::ShowStats, c.showStats);
    setOrDelete(settings::Custom, c.edition);
    // A fresh window for each case; closing it at the end of the loop takes the previous add-in
    // down before the next one connects.
    auto window = app_->openExplorer();
    auto addin = connectNew();
    auto check = [](const ObjectRef& controls, const std::vector<Want>& want) {
      // An ASSERT inside the lambda returns only from the lambda, so a count mismatch skips that
      // list's field checks but later lists and cases still run.
      ASSERT_EQ(get(controls, "Count").asInt32(), static_cast<std::int32_t>(want.size()));
      for (std::size_t i = 0; i < want.size(); ++i) {
        const Want& w = want[i];
        SCOPED_TRACE(w.caption);
        // Controls are indexed from 1, so want[0] is compared with Item(1).
        ObjectRef ctl = controls->call("Item", {static_cast<std::int32_t>(i + 1)})->asObject();
        EXPECT_EQ(get(ctl, "Type").asInt32(), w.type);
        EXPECT_EQ(get(ctl, "Caption").asString(), w.caption);
        EXPECT_EQ(get(ctl, "Tag").asString(), w.tag);
        EXPECT_EQ(get(ctl, "TooltipText").asString(), w.tooltip);
        EXPECT_EQ(get(ctl, "Enabled").asBool(), w.enabled);
        EXPECT_EQ(get(ctl, "Visible").asBool(), w.visible);
        EXPECT_EQ(get(ctl, "BeginGroup").asBool(), w.beginGroup);
        if (w.type != 1) continue;
        EXPECT_EQ(get(ctl, "Style").asInt32(), w.style);
        // FaceId 0 with the picture holding buttonFace's bytes means the face comes from the
        // add-in's own image data rather than a built-in face id.
        EXPECT_EQ(get(ctl, "FaceId").asInt32(), 0);
        EXPECT_EQ(get(ctl, "Picture").asString(), std::string(buttonFace(w.face)));
        EXPECT_FALSE(get(ctl, "Temporary").asBool());
      }
    };
    ObjectRef bar = ostrellaBar(*window);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(get(bar, "Visible").asBool());
    EXPECT_EQ(get(bar, "Position").asInt32(), 1);
    check(get(bar, "Controls").asObject(), c.bar);
    // The fourth control is the Configure popup in every case, and its own Controls collection
    // holds the popup entries.
    ObjectRef popup = get(bar, "Controls").asObject()->call("Item", {std::int32_t{4}})->asObject();
    check(get(popup, "Controls").asObject(), c.popup);
    // CBBReport hands out the very object that sits first on the bar.
    EXPECT_EQ(addin->call("CBBReport")->asObject(), get(bar, "Controls").asObject()->call("Item", {std::int32_t{1}})->asObject());
    window->close();
  }
}

TEST_F(AddinConnectTest, TheFacesNeverTouchTheClipboard) {
  // What the user copied stays on the clipboard.
  {
    // The handle is scoped so the clipboard is closed again before the add-in connects and puts
    // its faces on.
    auto clip = Clipboard::open();
    ASSERT_TRUE(clip) << clip.error().message;
    ASSERT_TRUE((*clip)->empty());
    ASSERT_TRUE((*clip)->setText("the user's text"));
  }
  auto window = app_->openExplorer();
  auto addin = connectNew();
  ASSERT_NE(ostrellaBar(*window), nullptr);
  auto clip = Clipboard::open();
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)->text().valueOr(std::nullopt), std::optional<std::string>("the user's text"));
  // No bitmap was left behind either, so setting the faces did not go through the clipboard.
  EXPECT_EQ((*clip)->bitmap().valueOr(std::nullopt), std::nullopt);
}

TEST_F(AddinConnectTest, OldBarsAreReplacedByOneFreshBar) {
  // Runs with one and then two leftover bars, each in its own window.
  for (int old = 1; old <= 2; ++old) {
    SCOPED_TRACE(old);
    auto window = app_->openExplorer();
    auto bars = window->commandBars();
    std::vector<ObjectRef> olds;
    for (int i = 0; i < old; ++i) {
      // Bars are added under names of their own and renamed, as a user can.
      ObjectRef bar = bars->call("Add", {"Left over " + std::to_string(i)})->asObject();
      // Renaming to "Ostrella" and adding a Report-tagged button makes each leftover look like the
      // add-in's bar by both name and tag.
      ASSERT_TRUE(bar->call("Name", {"Ostrella"}));
      ObjectRef button = get(bar, "Controls").asObject()->call("Add", {std::int32_t{1}})->asObject();
      ASSERT_TRUE(button->call("Tag", {"Ostrella Report"}));
      ASSERT_TRUE(button->call("Caption", {"left from last time"}));
      olds.push_back(bar);
    }
    const std::int32_t before = get(bars, "Count").asInt32();

    auto addin = connectNew();
    // Every leftover goes and one bar is added: with two leftovers and a count of N before, N
    // minus one remain.
    EXPECT_EQ(get(bars, "Count").asInt32(), before - old + 1);
    std::vector<ObjectRef> named;
    for (std::int32_t i = 1; i <= get(bars, "Count").asInt32(); ++i) {
      ObjectRef bar = bars->call("Item", {i})->asObject();
      if (get(bar, "Name").asString() == "Ostrella") named.push_back(bar);
    }
    ASSERT_EQ(named.size(), 1u);
    // The single bar named "Ostrella" is a new one, not a leftover kept and reused.
    for (const auto& o : olds) EXPECT_NE(named[0], o);
    EXPECT_EQ(get(get(named[0], "Controls").asObject()->call("Item", {std::int32_t{1}})->asObject(), "Caption").asString(),
              "Add to Blocked");
    window->close();
  }
}

TEST_F(AddinConnectTest, TheSpamFolderIsFoundMadeOrConfigured) {
  // The Junk folder is found or made here so its entry id can go into the configured value as
  // "Junk^" followed by that id.
  auto junk = folder("Junk");
  // A configured value naming a folder by an id that resolves wins; an id that resolves to
  // nothing, or a value with no "^" part, falls back to the folder named Spam.
  struct {
    std::string name;
    bool spamExists;
    std::optional<std::string> configured;
    std::string want;
  } cases[] = {
      {"found", true, std::nullopt, "Spam"},
      {"made", false, std::nullopt, "Spam"},
      {"configured", true, "Junk^" + junk->entryId(), "Junk"},
      {"configured, none named Spam", false, "Junk^" + junk->entryId(), "Junk"},
      {"unknown identifier", true, "Junk^F2E6E6B6E6F776E", "Spam"},
      {"no identifier", true, "Junk", "Spam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the Spam folder's directory gives the "made" case, and one configured case, no Spam
    // folder to find before connecting.
    if (!c.spamExists) std::filesystem::remove_all(folder("Spam")->path());
    setOrDelete(settings::SpamFolder, c.configured);
    auto window = app_->openExplorer();
    auto addin = connectNew();
    // mailFolderOf turns the add-in's folder reference into the store's folder; null means it
    // resolved to none.
    auto spam = mailstore::mailFolderOf(addin->spamFolder());
    ASSERT_NE(spam, nullptr);
    EXPECT_EQ(spam->name(), c.want);
    int named = 0;
    for (const auto& f : inbox_->parent()->subfolders()) named += f->name() == "Spam";
    // Exactly one Spam sibling of the inbox must exist after connecting in every case, including
    // those that removed it and configured Junk, so Spam is neither duplicated nor left missing.
    EXPECT_EQ(named, 1);
    window->close();
  }
}

TEST_F(AddinConnectTest, TheSpamShortcutIsAddedOnceWithItsIcon) {
  // Two starts, so the second start meets the shortcut the first one added.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto window = app_->openExplorer();
    auto addin = connectNew();
    auto group = window->outlookBar()->groups()->items().at(0);
    int spamShortcuts = 0;
    for (const auto& s : group->shortcuts()->items()) {
      if (s->name() != "Spam") continue;
      ++spamShortcuts;
      EXPECT_EQ(mailstore::mailFolderOf(s->target()), mailstore::mailFolderOf(addin->spamFolder()));
      // The icon path is the .ico file in the build's program folder.
      EXPECT_EQ(std::filesystem::path(s->iconPath()), binDir() / "ostrella.ico");
    }
    // The window keeps its shortcuts between starts here, as the mail
    // program keeps them in its profile.
    EXPECT_EQ(spamShortcuts, 1);
    if (start == 1) {
      auto next = app_->openExplorer();
      // Shortcuts are copied to the next window's first group by target and name only.
      for (const auto& s : group->shortcuts()->items()) (void)next->outlookBar()->groups()->items().at(0)->shortcuts()->add(s->target(), s->name());
    }
    window->close();
  }
}

TEST_F(AddinConnectTest, TheStatisticsCaptionFollowsTheSeconds) {
  struct {
    int second;
    std::uint32_t found, reported, processed;
    std::string want;
  } cases[] = {
      {19, 1234, 0, 5, "Spam Found: 1,234"},
      {20, 1234, 0, 5, "Spam Reported: 0"},
      {40, 1234, 0, 5678901, "Messages Processed: 5,678,901"},
      {0, 0, 3, 5, "Spam Found: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    storeDword(settings::SpamFound, c.found);
    storeDword(settings::SpamReported, c.reported);
    storeDword(settings::MessagesProcessed, c.processed);
    // The clock is set before connecting because the caption is computed when the add-in connects.
    clock_->setWallTime(atSecond(c.second));
    auto window = app_->openExplorer();
    auto addin = connectNew();
    // The fifth control of the designed bar is the statistics button.
    ObjectRef stats = get(ostrellaBar(*window), "Controls").asObject()->call("Item", {std::int32_t{5}})->asObject();
    EXPECT_EQ(get(stats, "Caption").asString(), c.want);
    window->close();
  }
}

TEST_F(AddinConnectTest, TheImportIsOfferedOnce) {
  struct {
    std::optional<std::string> before;
    int shown;
  } cases[] = {{std::nullopt, 1}, {"1", 0}, {"0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("unset"));
    setOrDelete(settings::ImportOutlookSafeList, c.before);
    importShown_ = 0;
    // Two starts per case, so the second start reads whatever value the first one stored.
    for (int start = 0; start < 2; ++start) {
      auto window = app_->openExplorer();
      auto addin = connectNew();
      window->close();
    }
    EXPECT_EQ(importShown_, c.shown);
    if (c.shown) {
      // The import hook receives the same application object the add-in was connected to.
      EXPECT_EQ(importApplication_, ObjectRef(app_));
    }
    // Afterwards an absent setting reads "1", and a value already present is left as it was.
    EXPECT_EQ(stored(settings::ImportOutlookSafeList), c.before.value_or("1"));
  }
}

TEST_F(AddinConnectTest, NoConnectionIsToldAndLeavesNoClient) {
  struct {
    std::int32_t flags;
    bool told;
  } cases[] = {{netcheck::kLan, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    flags_ = c.flags;
    MessageBox::clearShown();
    // A preset answer lets the message box return at once instead of waiting for a click.
    MessageBox::setNextAnswer(QMessageBox::Ok);
    auto window = app_->openExplorer();
    auto addin = connectNew();
    // This ASSERT stops the whole test on mismatch, not just the current case.
    ASSERT_EQ(MessageBox::shown().size(), c.told ? 1 : 0);
    if (c.told) {
      EXPECT_EQ(MessageBox::shown()[0].text.toStdString(),
                "Ostrella is unable to detect your Internet connection and may not function properly.");
      EXPECT_EQ(MessageBox::shown()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    // Without a connection the SOAP client stays empty; with one it is the fixture's client_.
    EXPECT_EQ(addin->soapClient().isEmpty(), c.told);
    if (!c.told) {
      EXPECT_EQ(addin->soapClient(), Variant(client_));
    }
    // The processor starts either way.
    EXPECT_NE(addin->singleItemHost(), nullptr);
    window->close();
    MessageBox::clearShown();
  }
}

TEST_F(AddinConnectTest, WithoutAnExplorerOnlyTheWindowStepsAreSkipped) {
  // Connected with no explorer window open at all.
  auto addin = connectNew();
  EXPECT_EQ(addin->commandBar(), nullptr);
  EXPECT_TRUE(addin->call("CBBReport")->isEmpty());
  EXPECT_NE(mailstore::mailFolderOf(addin->spamFolder()), nullptr);
  // The import, processors, client, Spam folder and new-items slot are all set up as usual; only
  // the bar and its buttons are missing.
  EXPECT_EQ(importShown_, 1);
  EXPECT_FALSE(addin->soapClient().isEmpty());
  EXPECT_NE(addin->singleItemHost(), nullptr);
  EXPECT_NE(addin->startUpHost(), nullptr);
  EXPECT_FALSE(addin->newItems(1).isEmpty());
  // A window opened later is no window the add-in started in.
  auto window = app_->openExplorer();
  window->close();
  // Closing a window opened after connecting leaves the add-in running.
  EXPECT_FALSE(addin->tornDown());
}

TEST_F(AddinConnectTest, TheExplorersCloseTearsEverythingDown) {
  auto window = app_->openExplorer();
  auto addin = connectNew();
  ASSERT_NE(ostrellaBar(*window), nullptr);
  auto single = addin->singleItemHost();
  auto startUp = addin->startUpHost();
  ASSERT_TRUE(single && startUp);
  ObjectRef report = addin->call("CBBReport")->asObject();
  // While connected, exactly one listener is attached to the Report button's Click.
  ASSERT_EQ(dynamic_cast<automation::EventSource&>(*report).adviseCount("Click"), 1u);

  window->close();
  EXPECT_TRUE(addin->tornDown());
  // Both processors have stopped, were asked to cancel, and are released by the add-in.
  EXPECT_FALSE(single->running());
  EXPECT_FALSE(startUp->running());
  EXPECT_TRUE(single->cancelRequested());
  EXPECT_TRUE(startUp->cancelRequested());
  EXPECT_EQ(addin->singleItemHost(), nullptr);
  EXPECT_EQ(addin->startUpHost(), nullptr);
  EXPECT_EQ(addin->commandBar(), nullptr);
  EXPECT_TRUE(addin->call("CBBReport")->isEmpty());
  EXPECT_TRUE(addin->soapClient().isEmpty());
  EXPECT_TRUE(addin->spamFolder().isEmpty());
  // Every new-items slot from 1 to 6 is cleared.
  for (int slot = 1; slot <= 6; ++slot) EXPECT_TRUE(addin->newItems(slot).isEmpty());
  // The bar is gone from the window and nothing listens to its buttons.
  EXPECT_EQ(ostrellaBar(*window), nullptr);
  // The test still holds the Report button, so its listener count can be read after the bar is
  // gone.
  EXPECT_EQ(dynamic_cast<automation::EventSource&>(*report).adviseCount("Click"), 0u);
  // m_olOutlook stays until the mail program disconnects.
  EXPECT_FALSE(addin->m_olOutlook.isEmpty());
  // OnBeginShutdown takes an empty array of custom arguments, and only this call clears
  // m_olOutlook.
  ASSERT_TRUE(addin->call("OnBeginShutdown", {Variant(std::vector<std::string>{})}));
  EXPECT_TRUE(addin->m_olOutlook.isEmpty());
}

TEST_F(AddinConnectTest, TheDebugOutputTellsFacesAndTeardownInOrder) {
  // Debug set to "True" turns on the add-in's trace lines on stderr.
  store(settings::Debug, "True");
  auto window = app_->openExplorer();
  ::testing::internal::CaptureStderr();
  // Capture covers only connecting and closing, so the fixture's own setup output stays out.
  auto addin = connectNew();
  window->close();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> ours;
  // The text is split at each newline; a last line without a newline is not looked at.
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    // Only the text after the first ": " is compared, and it must equal a marker exactly, so
    // longer messages that merely start with one are not counted.
    const auto text = line.find(": ");
    if (text == std::string::npos) continue;
    const std::string t = line.substr(text + 2);
    for (const char* mine : {"GOT ICON", "OSTRELLA:", "SAFE:", "CONFIG:", "STATS:", "DESTROYING SINGLE ITEM PROCESSOR",
                             "CANCELING START UP PROCESSOR", "START UP PROCESSOR CLOSED"})
      if (t == mine) ours.push_back(t);
  }
  // Each face went on without an error; the clipboard's steps are gone.
  EXPECT_EQ(ours, (std::vector<std::string>{"GOT ICON", "OSTRELLA:", "GOT ICON", "SAFE:", "GOT ICON", "CONFIG:", "GOT ICON",
                                            "STATS:", "DESTROYING SINGLE ITEM PROCESSOR", "CANCELING START UP PROCESSOR",
                                            "START UP PROCESSOR CLOSED"}))
      << out;
  // No clipboard step appears anywhere in the output.
  EXPECT_EQ(out.find("CLEARED CLIPBOARD"), std::string::npos);
}

TEST_F(AddinConnectTest, TheImportDialogIsModal) {
  auto options = this->options();
  // With no hook the add-in shows its real import dialog instead of counting calls.
  options.registerOptions = nullptr;  // the dialogs' own frmRegisterOptions
  auto addin = std::make_shared<outlook::addin::Connect>(options);
  QString shown;
  // The dialog runs its own loop; this closes it once it is up.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      shown = modal->objectName();
      modal->close();
    }
  });
  // Checks every 10 ms for a modal widget; the timer fires inside the dialog's own event loop
  // while connect is blocked in it.
  closer.start(10);
  connect(addin, app_);
  closer.stop();
  EXPECT_EQ(shown.toStdString(), "frmRegisterOptions");
  // Closing the dialog still records the import as offered.
  EXPECT_EQ(stored(settings::ImportOutlookSafeList), "1");
}

// The whole road through the mail program's add-in site: the library is
// loaded by path, the class made from the class table, connected and
// disconnected; nothing of it lives on.
TEST_F(AddinConnectTest, TheMailProgramLoadsConnectsAndUnloads) {
  // Storing "1" keeps the import dialog from blocking this run.
  store(settings::ImportOutlookSafeList, "1");
  // The gateway's WSDL is both a known test site and the address passed in the environment, so the
  // real connection check has a site to try.
  store(settings::KnownTestSites, gateway_.wsdl());
  ScopedEnv gatewayAddress("OSTRELLA_GATEWAY", gateway_.wsdl());
  MessageBox::clearShown();
  MessageBox::setNextAnswer(QMessageBox::Ok);  // whatever this machine's connection says
  auto window = app_->openExplorer();
  auto site = mailhost::AddInSite::load(binDir() / "libOstrellaForOutlook.so");
  ASSERT_TRUE(site) << site.error().message;
  ASSERT_TRUE((*site)->connect(app_));
  ASSERT_NE(ostrellaBar(*window), nullptr);
  ASSERT_TRUE((*site)->disconnect());
  EXPECT_EQ(ostrellaBar(*window), nullptr);
  // Zero from canUnloadNow together with no live Connect objects means disconnecting released
  // everything the library made.
  EXPECT_EQ((*site)->canUnloadNow(), 0);
  EXPECT_EQ(outlook::addin::Connect::liveObjects(), 0);
  MessageBox::clearShown();
}

}  // namespace
}  // namespace ostrella::testing
