// The cleanse of a folder: progress texts on the processing window, spam
// moved and counted, one alert, only-unread, "AutoFolders", a stop request
// in the middle, and counts beyond a 16-bit integer.
#include "common/log.h"
#include "platform/memory_registry.h"
#include "tests/outlook/outlook_fixture.h"

namespace ostrella::testing {
namespace {

// Adds to the shared fixture one helper that binds a cleanser to a folder together with the
// fixture's Spam folder, namespace and service client.
class CleanseTest : public OutlookTest {
 protected:
  // Builds a new clsUtilityOutlook for `folder` on each call; `window` and `onlyUnread` are passed
  // through unchanged, and an empty Variant is what the only-unread test passes when it wants no
  // processing window.
  std::shared_ptr<outlook::clsUtilityOutlook> cleanser(const std::shared_ptr<mailstore::MailFolder>& folder,
                                                        const Variant& window, bool onlyUnread = false) {
    auto e = std::make_shared<outlook::clsUtilityOutlook>();
    e->DefineCleanseNowValues(Variant(ObjectRef(folder)), Variant(ObjectRef(spam_)), Variant(ObjectRef(ns_)), onlyUnread,
                              window, Variant(client_));
    return e;
  }
};

// Four messages go in, but the expected counts are three processed and three progress steps; the
// multipart/signed message is not among them and stays in the inbox with the good one.
TEST_F(CleanseTest, CleanseNowShowsProgressMovesSpamAndAlertsOnce) {
  store(settings::BlackList, "bad@example.net");
  // The service is told to answer "not spam", so both moves come from the black list alone, and
  // the empty call list below shows the service was never asked.
  gateway_.answerSpam(false);
  deliver(inbox_, message("bad@example.net", "no links", "10.0.0.1"));
  deliver(inbox_, message("good@example.net", "no links", "10.0.0.1"));
  // The "S" flag delivers this copy into cur/ as already read; with onlyUnread false it is still
  // cleansed, which is why two messages reach Spam.
  deliver(inbox_, message("bad@example.net", "no links", "10.0.0.1"), "S");
  deliver(inbox_, message("x@example.net", "hi", "10.0.0.1", "multipart/signed; boundary=b"));
  auto window = std::make_shared<RecordingWindow>();
  cleanser(inbox_, Variant(ObjectRef(window)))->cleanseNow();

  EXPECT_EQ(window->texts("lblProcessingStatus.Caption="),
            (std::vector<std::string>{"Starting cleanse process...", "Processing message 1 of 3", "Processing message 2 of 3",
                                      "Processing message 3 of 3", "Done Processing: 3 Messages Processed"}));
  // The found count is shown only when spam is found, once per find, so two finds give exactly "1"
  // then "2".
  EXPECT_EQ(window->texts("lblMessagesFound.Caption="), (std::vector<std::string>{"Messages found: 1", "Messages found: 2"}));
  // Max is set once, to the number of messages to process (3), not to the number delivered (4).
  EXPECT_EQ(window->texts("prgBar.Max="), (std::vector<std::string>{"3"}));
  EXPECT_EQ(window->texts("cmdClose.Caption="), (std::vector<std::string>{"Close"}));
  EXPECT_EQ(window->texts("cmdClose.Enabled="), (std::vector<std::string>{"True"}));
  EXPECT_EQ(countIn(spam_), 2);
  EXPECT_EQ(countIn(inbox_), 2);  // the good one and the signed one
  EXPECT_EQ(storedDword(settings::SpamFound), 2u);
  EXPECT_EQ(storedDword(settings::MessagesProcessed), 3u);
  // A blocked sender is not reported at once in a cleanse; one alert.
  EXPECT_TRUE(gateway_.calls().empty());
  // The single alert carries the total found, "2", as its one argument.
  EXPECT_EQ(alerts(), (std::vector<shell::Launch>{{shell::Launch::Kind::kProgram, "OstrellaSpamAlert", {"2"}}}));
}

// With nothing to cleanse, the bar is left at Value 1 of Max 1, and no alert is launched because
// no spam was found.
TEST_F(CleanseTest, EmptyFolderSaysSo) {
  auto window = std::make_shared<RecordingWindow>();
  cleanser(inbox_, Variant(ObjectRef(window)))->cleanseNow();
  EXPECT_EQ(window->texts("lblProcessingStatus.Caption=").back(), "No Emails Found for Cleansing.  Cleanse Done.");
  EXPECT_EQ(*window->control("prgBar")->value("Max").toInt32(), 1);
  EXPECT_EQ(*window->control("prgBar")->value("Value").toInt32(), 1);
  EXPECT_TRUE(alerts().empty());
}

// With SafeSendersOnly on, the unread message from a sender on no list is moved; the read one is
// skipped, so one message is processed and the one left is still marked read.
TEST_F(CleanseTest, OnlyUnreadLeavesReadMailAlone) {
  store(settings::SafeSendersOnly, "True");
  deliver(inbox_, message("a@example.net", "x"));
  deliver(inbox_, message("b@example.net", "x"), "S");
  // Calls cleanseData directly, with no window.
  cleanser(inbox_, Variant(), true)->cleanseData();
  EXPECT_EQ(countIn(spam_), 1);
  EXPECT_EQ(storedDword(settings::MessagesProcessed), 1u);
  ASSERT_EQ(countIn(inbox_), 1);
  EXPECT_EQ(*(*mailstore::MailItems(inbox_).item(1))->call("UnRead"), Variant(false));
}

// AutoFolders holds "name^entryId" entries separated by "~". The Gone folder's directory is
// removed after its entry id is taken, so that entry points at nothing, and the test expects the
// inbox to be cleansed in its place.
TEST_F(CleanseTest, AutoFoldersInOrderAndADeletedFolderCleansesTheInbox) {
  store(settings::SafeSendersOnly, "True");
  auto archive = *inbox_->parent()->addFolder("Archive");
  auto gone = *inbox_->parent()->addFolder("Gone");
  const std::string goneId = gone->entryId();
  std::filesystem::remove_all(gone->path());
  deliver(archive, message("a@example.net", "x"));
  deliver(inbox_, message("b@example.net", "x"));
  deliver(inbox_, message("c@example.net", "x"));
  store(settings::AutoFolders, "Archive^" + archive->entryId() + "~Gone^" + goneId);
  auto e = std::make_shared<outlook::clsUtilityOutlook>();
  auto window = std::make_shared<RecordingWindow>();
  // The window is set on the public member, because DefineMultiProcessValues takes no window.
  e->mfrmStatus = Variant(ObjectRef(window));
  e->DefineMultiProcessValues(Variant(ObjectRef(spam_)), Variant(ObjectRef(ns_)), false, Variant(client_));
  e->multiProcess();
  EXPECT_EQ(countIn(archive), 0);
  EXPECT_EQ(countIn(inbox_), 0);
  // Three moved: one from Archive and two from the inbox standing in for Gone.
  EXPECT_EQ(countIn(spam_), 3);
  EXPECT_EQ(window->texts("lblProcessingStatus.Caption=").front(), "Checking for updates...");
  // One Max per folder, in list order: Archive with 1 message, then the inbox with 2.
  EXPECT_EQ(window->texts("prgBar.Max="), (std::vector<std::string>{"1", "2"}));
  // One alert per folder that had spam.
  EXPECT_EQ(alerts().size(), 2u);
  // After multiProcess the namespace member is left empty.
  EXPECT_TRUE(e->mobjNamespace.isEmpty());
}

// A stop request made through the host while the cleanse waits for the
// service is served when the cleanse lets messages run: the next item is
// not examined, nothing more is shown, no alert.
TEST_F(CleanseTest, StopThroughTheHostEndsBeforeTheNextItem) {
  // Five messages, each with a link in the body; the service will say "spam" but hangs on the
  // first call until released.
  for (int i = 0; i < 5; ++i) deliver(inbox_, message("s" + std::to_string(i) + "@example.net", "http://www.spamvertised.com/"));
  gateway_.answerSpam(true);
  gateway_.hang(true);
  // The object runs inside a ThreadHost: `sync` makes direct calls, and the async object starts
  // Begin_ methods that report through onFinish or onCancel.
  threadhost::ThreadHost host;
  ASSERT_TRUE(host.createObject(suite::kUtilityOutlookProgId));
  auto sync = host.syncObject();
  auto window = std::make_shared<RecordingWindow>();
  // The host's cancel event is handed to the object before the cleanse is defined and begun.
  ASSERT_TRUE(sync->call("InitCancelObject", {host.cancelEvent()}));
  ASSERT_TRUE(sync->call("DefineCleanseNowValues", {Variant(ObjectRef(inbox_)), Variant(ObjectRef(spam_)),
                                                    Variant(ObjectRef(ns_)), false, Variant(ObjectRef(window)),
                                                    Variant(client_)}));
  std::atomic<bool> finished{false}, cancelled{false};
  host.onFinish([&](const std::string&) { finished = true; });
  host.onCancel([&](const std::string&) { cancelled = true; });
  ASSERT_TRUE(host.asyncObject()->call("Begin_cleanseNow"));
  // Waits until the first message's service call is in flight and blocked.
  ASSERT_TRUE(eventually([&] { return gateway_.calls().size() == 1; }));
  // The stop is requested from another thread while that call still hangs; the KillProcessing
  // result is ignored.
  std::thread stopper([&] {
    host.setCancelRequested(true);
    (void)sync->call("KillProcessing");
  });
  // Releasing the hang lets the first message finish and be moved (Spam 1, processed 1); the stop
  // is then honoured before the second message, so only one service call is ever made.
  gateway_.hang(false);
  stopper.join();
  ASSERT_TRUE(eventually([&] { return cancelled.load(); }));
  EXPECT_FALSE(finished);
  EXPECT_EQ(gateway_.calls().size(), 1u);
  EXPECT_EQ(countIn(spam_), 1);
  EXPECT_EQ(storedDword(settings::MessagesProcessed), 1u);
  EXPECT_TRUE(alerts().empty());
  // cmdClose is never set, so the end-of-cleanse window updates did not run.
  EXPECT_TRUE(window->texts("cmdClose.Caption=").empty());
  // The cancel event is acknowledged exactly once.
  EXPECT_EQ(threadhost::cancel::acknowledgements(host.cancelEvent()), 1);
}

// A folder object that hands out `count` items, each one "IPM.Note"; Move
// gives an item back.
class BigItems : public automation::Object {
 public:
  // Stands in for a folder's Items with no store behind it: Count gives `count`, and Restrict
  // ignores its filter and returns another BigItems of the same count.
  explicit BigItems(std::int32_t count) : count_(count) {}
  Result<Variant> invoke(std::string_view member, std::vector<Variant>&) override {
    if (ascii::equalsIgnoreCase(member, "Count")) return Variant(count_);
    if (ascii::equalsIgnoreCase(member, "Restrict")) return Variant(ObjectRef(std::make_shared<BigItems>(count_)));
    // Item ignores its index and always returns the same Note.
    if (ascii::equalsIgnoreCase(member, "Item")) return Variant(item_);
    return makeError(Error::Code::kNotFound, std::string(member));
  }

 private:
  class Note : public automation::Object {
   public:
    Result<Variant> invoke(std::string_view member, std::vector<Variant>&) override {
      // Only MessageClass and Move are answered; every other member gives an empty Variant instead
      // of an error, so reads and sets on a note never fail.
      if (ascii::equalsIgnoreCase(member, "MessageClass")) return Variant("IPM.Note");
      // Move hands back a new Note, which is enough for the cleanse to go on counting.
      if (ascii::equalsIgnoreCase(member, "Move")) return Variant(ObjectRef(std::make_shared<Note>()));
      return Variant();
    }
  };
  std::int32_t count_;
  ObjectRef item_ = std::make_shared<Note>();
};

// Exposes only Items; any other member is reported as not found.
class BigFolder : public automation::Object {
 public:
  explicit BigFolder(std::int32_t count) : count_(count) {}
  Result<Variant> invoke(std::string_view member, std::vector<Variant>&) override {
    if (ascii::equalsIgnoreCase(member, "Items")) return Variant(ObjectRef(std::make_shared<BigItems>(count_)));
    return makeError(Error::Code::kNotFound, std::string(member));
  }

 private:
  std::int32_t count_;
};

// Mended: the count of a folder is not a 16-bit integer.
TEST_F(CleanseTest, MoreThan32767MessagesAreAllCleansed) {
  // Settings go to an in-memory registry for this test, and the previous store is put back at the
  // end.
  auto memory = std::make_shared<MemoryRegistry>();
  auto previous = useSettingsStore(memory);
  store(settings::SafeSendersOnly, "True");
  std::atomic<int> lines{0};
  // Log lines go to a counting sink only while cleanseData runs, and the sink is detached before
  // the checks.
  setLogSink([&](std::string_view) { ++lines; });
  auto window = std::make_shared<RecordingWindow>();
  auto e = std::make_shared<outlook::clsUtilityOutlook>();
  // 40000 is above 32767, the largest signed 16-bit value, so a count kept in 16 bits would not
  // reach it.
  const std::int32_t count = 40000;
  e->DefineCleanseNowValues(Variant(ObjectRef(std::make_shared<BigFolder>(count))), Variant(ObjectRef(spam_)),
                            Variant(ObjectRef(ns_)), false, Variant(ObjectRef(window)), Variant(client_));
  e->cleanseData();
  setLogSink(nullptr);
  // With SafeSendersOnly on, each of the 40000 identical notes is processed and counted as spam.
  EXPECT_EQ(storedDword(settings::MessagesProcessed), 40000u);
  EXPECT_EQ(storedDword(settings::SpamFound), 40000u);
  EXPECT_EQ(window->texts("prgBar.Max="), (std::vector<std::string>{"40000"}));
  EXPECT_EQ(window->texts("lblProcessingStatus.Caption=").back(), "Done Processing: 40000 Messages Processed");
  EXPECT_EQ(alerts(), (std::vector<shell::Launch>{{shell::Launch::Kind::kProgram, "OstrellaSpamAlert", {"40000"}}}));
  useSettingsStore(previous);
}

}  // namespace
}  // namespace ostrella::testing
