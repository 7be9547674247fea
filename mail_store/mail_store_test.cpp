// The object model over Maildir fixtures: classes, flags, moves, filters,
// identifiers, folders, the safe wrappers and ItemAdd.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "mail_store/mime.h"
#include "mail_store/objects.h"
#include "mail_store/safe_items.h"
#include "tests/support/test_env.h"

namespace ostrella::mailstore {
namespace {

using testing::TempDir;

const std::string kPlain =
    "Return-Path: <a@example.com>\r\nReceived: from mx (mx [198.51.100.7])\r\nFrom: Ann <ann@example.com>\r\n"
    "To: bob@example.org, Carl <carl@example.org>\r\nCc: dora@example.net\r\nSubject: hello\r\n\r\n"
    "see http://www.example.com/x\r\n";

// Binary mode keeps the CRLFs unchanged. The temporary stream closes at the end of the statement,
// so the file is complete before the next step reads it.
void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class StoreTest : public ::testing::Test {
 protected:
  // The constructor body uses dir_, which is initialized first because it is declared first.
  // Destruction runs in reverse, so the temporary directory outlives the namespace and config that
  // point into it.
  StoreTest() : store_(std::make_shared<StoreConfig>()) {
    store_->root = dir_ / "Maildir";
    store_->contacts = dir_ / "contacts";
    EXPECT_TRUE(maildir::createMaildir(store_->root));
    ns_ = std::make_shared<MailNamespace>(store_);
  }
  // The inbox is the Maildir root itself; put(store_->root, ...) lands in it. The result of
  // defaultFolder is dereferenced without a check.
  std::shared_ptr<MailFolder> inbox() { return *ns_->defaultFolder(kFolderInbox); }
  // Puts a message into a folder's new/ ("" flags) or cur/ (with flags).
  std::string put(const fs::path& folder, const std::string& unique, std::string_view bytes,
                  std::optional<std::string> flags = std::nullopt) {
    // A present flags string goes to cur/ as "unique:2,flags", e.g. put(root, "2.b.host", ...,
    // "FS") writes cur/2.b.host:2,FS. An empty but present string still goes to cur/ as
    // "unique:2,".
    const std::string name = flags ? unique + ":2," + *flags : unique;
    writeFile(folder / (flags ? "cur" : "new") / name, bytes);
    return name;
  }
  std::shared_ptr<MailItem> only(const std::shared_ptr<MailFolder>& f) {
    MailItems items(f);
    // Item indexes are 1-based. A count other than one fails the test but still tries item(1).
    EXPECT_EQ(items.count(), 1);
    return std::dynamic_pointer_cast<MailItem>(*items.item(1));
  }

  TempDir dir_;
  std::shared_ptr<StoreConfig> store_;
  std::shared_ptr<MailNamespace> ns_;
};

TEST(MessageClass, FollowsTheMimeStructure) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string_view expected;
  } cases[] = {
      {"plain", "text/plain", "hi\r\n", kClassNote},
      {"html", "text/html", "<p>hi</p>\r\n", kClassNote},
      {"mixed", "multipart/mixed; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n", kClassNote},
      {"alternative", "multipart/alternative; boundary=b",
       "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--b--\r\n", kClassNote},
      {"signed", "multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b",
       "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--b--\r\n",
       kClassSigned},
      {"pkcs7", "application/pkcs7-mime; smime-type=enveloped-data", "AAAA\r\n", kClassSmime},
      {"x-pkcs7", "application/x-pkcs7-mime", "AAAA\r\n", kClassSmime},
      {"calendar request", "text/calendar; method=REQUEST", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n",
       kClassMeetingRequest},
      {"calendar by its METHOD line", "text/calendar", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n",
       kClassMeetingRequest},
      {"invitation as an alternative", "multipart/alternative; boundary=b",
       "--b\r\nContent-Type: text/plain\r\n\r\nmeet\r\n--b\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
       "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n--b--\r\n",
       kClassMeetingRequest},
      {"calendar reply", "text/calendar; method=REPLY", "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n", kClassNote},
      {"delivery report", "multipart/report; report-type=delivery-status; boundary=b",
       "--b\r\nContent-Type: text/plain\r\n\r\nfailed\r\n--b\r\nContent-Type: message/delivery-status\r\n\r\n"
       "Action: failed\r\n--b--\r\n",
       kClassNdr},
      {"other report", "multipart/report; report-type=disposition-notification; boundary=b",
       "--b\r\nContent-Type: text/plain\r\n\r\nread\r\n--b--\r\n", kClassNote},
  };
  // Each case is wrapped in minimal From, MIME-Version and Content-Type headers. Both entry points
  // must agree: only a REQUEST calendar, including one nested in an alternative, is a meeting
  // request, and only a delivery-status report is an NDR.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: " + c.contentType +
                                "\r\n\r\n" + c.body;
    EXPECT_EQ(messageClassOf(message), c.expected);
    EXPECT_EQ(parseMessage(message).messageClass, c.expected);
  }
}

TEST(ParseMessage, ReadsSenderRecipientsHeadersAndBodies) {
  const auto p = parseMessage(kPlain);
  EXPECT_EQ(p.senderAddress, "ann@example.com");
  EXPECT_EQ(p.recipients, (std::vector<std::string>{"bob@example.org", "carl@example.org", "dora@example.net"}));
  // The headers run up to and including the CRLF that ends the last header line, without the blank
  // line: find("\r\n\r\n") + 2.
  EXPECT_EQ(p.headers, kPlain.substr(0, kPlain.find("\r\n\r\n") + 2));
  EXPECT_EQ(p.body, "see http://www.example.com/x\r\n");
  // A text/plain-only message leaves htmlBody empty.
  EXPECT_EQ(p.htmlBody, "");
  // Transfer encodings are undone; the bytes keep their character set.
  const auto q = parseMessage(
      "From: a@example.com\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; "
      "charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nK=E4se\r\n--b\r\nContent-Type: "
      "text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+aGk8L3A+\r\n--b--\r\n");
  // The quoted-printable =E4 becomes the single byte 0xE4, not UTF-8. Inside multipart, the CRLF
  // before a boundary belongs to the delimiter, so unlike p.body these bodies have no trailing
  // CRLF.
  EXPECT_EQ(q.body, "K\xe4se");
  EXPECT_EQ(q.htmlBody, "<p>hi</p>");
}

// UnRead is the absence of S: 1 has no flags (unread), 2 has FS (read), and 3 has F (unread).
TEST_F(StoreTest, UnReadIsTheSeenFlag) {
  put(store_->root, "1.a.host", kPlain);
  put(store_->root, "2.b.host", kPlain, "FS");
  put(store_->root, "3.c.host", kPlain, "F");
  MailItems items(inbox());
  ASSERT_EQ(items.count(), 3);
  struct Case {
    std::int64_t index;
    bool unread;
  } cases[] = {{1, true}, {2, false}, {3, true}};  // new/ first, then cur/ in name order
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto item = *items.item(c.index);
    EXPECT_EQ(*item->call("UnRead"), Variant(c.unread));
  }
  // Marking read moves a new message to cur/ with S; the other flags stay.
  ASSERT_TRUE((*items.item(1))->call("UnRead", {false}));
  // Setting unread on a read message drops S: 2.b.host goes from FS to F. For item 3, S is added
  // after F, giving "FS" in letter order.
  ASSERT_TRUE((*items.item(2))->call("UnRead", {true}));
  ASSERT_TRUE((*items.item(3))->call("UnRead", {false}));
  EXPECT_TRUE(fs::exists(store_->root / "cur" / "1.a.host:2,S"));
  EXPECT_TRUE(fs::exists(store_->root / "cur" / "3.c.host:2,FS"));
  EXPECT_TRUE(fs::exists(store_->root / "cur" / "2.b.host:2,F"));
}

TEST_F(StoreTest, MoveKeepsFlagsAndUniqueNameAndReturnsTheMovedItem) {
  auto spam = *inbox()->parent()->addFolder("Spam");
  put(store_->root, "1.a.host", kPlain, "FS");
  auto item = only(inbox());
  // move returns a new item for the target. The original object is left stale rather than
  // re-pointed.
  auto moved = item->move(spam);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(fs::exists(store_->root / ".Spam" / "cur" / "1.a.host:2,FS"));
  EXPECT_EQ(*(*moved)->call("UnRead"), Variant(false));
  EXPECT_EQ((*moved)->folder()->name(), "Spam");
  // The old reference names nothing now: every call says so.
  auto stale = item->call("UnRead", {true});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "The item has been moved or deleted.");

  // A name already taken in the target: a fresh unique name, flags kept.
  put(store_->root, "1.a.host", kPlain, "FS");
  auto twin = only(inbox());
  auto movedTwin = twin->move(spam);
  ASSERT_TRUE(movedTwin) << movedTwin.error().message;
  EXPECT_NE(maildir::uniquePart((*movedTwin)->file().name), "1.a.host");
  EXPECT_EQ(maildir::flagsOf((*movedTwin)->file().name), "FS");
  EXPECT_EQ(MailItems(spam).count(), 2);
  // A new message stays new.
  put(store_->root, "2.b.host", kPlain);
  auto fresh = only(inbox());
  ASSERT_TRUE(fresh->move(spam));
  EXPECT_TRUE(fs::exists(store_->root / ".Spam" / "new" / "2.b.host"));
}

TEST_F(StoreTest, RestrictFilters) {
  const std::string signedMessage =
      "From: a@example.com\r\nContent-Type: multipart/signed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n";
  // Messages 1 and 2 are notes, unread and read. Message 3 is an unread signed message, so it
  // fails every class test. Expected counts: note AND unread is 1, note is 2, unread is 2 (1 and
  // 3), read is 1.
  put(store_->root, "1.note-unread", kPlain);
  put(store_->root, "2.note-read", kPlain, "S");
  put(store_->root, "3.signed-unread", signedMessage);
  auto items = std::make_shared<MailItems>(inbox());
  struct Case {
    const char* filter;
    std::int32_t count;
  } cases[] = {
      {"[MessageClass] = 'IPM.NOTE' AND [Unread]=True", 1},
      {"[MessageClass] = 'IPM.NOTE'", 2},
      {"[Unread]=True", 2},
      {"[Unread] = False", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = items->call("Restrict", {c.filter});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r->asObject()->call("Count"), Variant(c.count));
  }
  // A property outside the supported set fails, and so does a condition without brackets or
  // quotes. Both return an error, not an empty collection.
  EXPECT_FALSE(items->call("Restrict", {"[Subject] = 'x'"}));
  EXPECT_FALSE(items->call("Restrict", {"MessageClass = IPM.Note"}));
}

TEST_F(StoreTest, EntryIdsAreStableAcrossRunsAndResolve) {
  auto spam = *inbox()->parent()->addFolder("Spam");
  const std::string id = spam->entryId();
  // Another run: a new namespace over the same store.
  MailNamespace again(store_);
  auto back = again.call("GetFolderFromID", {id});
  ASSERT_TRUE(back);
  ASSERT_TRUE(mailFolderOf(*back));
  EXPECT_EQ(mailFolderOf(*back)->name(), "Spam");
  EXPECT_EQ(*again.call("GetFolderFromID", {inbox()->entryId()})->asObject()->call("Name"), Variant("Inbox"));
  put(store_->root, "1.a.host", kPlain);
  // Two separate item objects for one file give the same id.
  EXPECT_EQ(only(inbox())->entryId(), only(inbox())->entryId());
  // Gone or never there: nothing.
  fs::remove_all(store_->root / ".Spam");
  EXPECT_TRUE(again.call("GetFolderFromID", {id})->isEmpty());
  EXPECT_TRUE(again.call("GetFolderFromID", {"nonsense"})->isEmpty());
}

TEST_F(StoreTest, FoldersAddParentAndDefaultFolders) {
  auto top = inbox()->parent();
  ASSERT_TRUE(top);
  // The inbox's parent is the top folder named "Mailbox".
  EXPECT_EQ(top->name(), "Mailbox");
  auto folders = top->call("Folders")->asObject();
  // Add creates .Spam as a Maildir with a maildirfolder marker. A second "Spam" fails, and so does
  // "a.b", since a dot separates levels in directory names, as ".Spam.Old" shows.
  auto added = folders->call("Add", {"Spam", std::int32_t{6}});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(maildir::isMaildir(store_->root / ".Spam"));
  EXPECT_TRUE(fs::exists(store_->root / ".Spam" / "maildirfolder"));
  EXPECT_FALSE(folders->call("Add", {"Spam"}));
  EXPECT_FALSE(folders->call("Add", {"a.b"}));
  EXPECT_EQ(*folders->call("Count"), Variant(std::int32_t{2}));
  // Item by name matches regardless of case: "spam" finds "Spam".
  EXPECT_EQ(*folders->call("Item", {"spam"})->asObject()->call("Name"), Variant("Spam"));
  auto sub = *mailFolderOf(*added)->addFolder("Old");
  EXPECT_EQ(sub->dirName(), ".Spam.Old");
  EXPECT_EQ(sub->parent()->name(), "Spam");

  // Default folder 5 fails while no ".Sent Items" directory exists. Once the Maildir is created by
  // hand, it resolves to that folder.
  EXPECT_FALSE(ns_->call("GetDefaultFolder", {std::int32_t{5}}));
  ASSERT_TRUE(maildir::createMaildir(store_->root / ".Sent Items"));
  EXPECT_EQ(*ns_->call("GetDefaultFolder", {std::int32_t{5}})->asObject()->call("Name"), Variant("Sent Items"));
  fs::create_directories(store_->contacts);
  // The card has two EMAIL lines. The first has a group prefix and a TYPE parameter, and
  // Email1Address must be that first one.
  writeFile(store_->contacts / "ann.vcf",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nitem1.EMAIL;TYPE=INTERNET:ann@example.com\r\nEMAIL:ann2@example.com\r\nEND:VCARD\r\n");
  // Default folder 10 reads the contacts directory (store_->contacts). Its items come from the
  // .vcf files there.
  auto contacts = ns_->call("GetDefaultFolder", {std::int32_t{10}})->asObject();
  auto contact = contacts->call("Items")->asObject()->call("Item", {std::int32_t{1}});
  ASSERT_TRUE(contact);
  auto safe = makeSafeContactItem();
  ASSERT_TRUE(safe->call("Item", {*contact}));
  EXPECT_EQ(*safe->call("Email1Address"), Variant("ann@example.com"));
}

TEST_F(StoreTest, SafeMailItemFieldsByTag) {
  put(store_->root, "1.a.host", kPlain);
  auto item = only(inbox());
  auto safe = makeSafeMailItem();
  // The safe wrapper reads nothing until Item hands it the object to wrap. The wrapper built at
  // 348 never gets one, so its Fields call fails.
  ASSERT_TRUE(safe->call("Item", {ObjectRef(item)}));
  struct Case {
    std::int32_t tag;
    std::string expected;
  } cases[] = {
      {kTagSenderEmailAddress, "ann@example.com"},
      {kTagTransportHeaders, kPlain.substr(0, kPlain.find("\r\n\r\n") + 2)},
      {0x0037001E, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(*safe->call("Fields", {c.tag}), Variant(c.expected));
  }
  auto recipients = safe->call("Recipients")->asObject();
  EXPECT_EQ(*recipients->call("Count"), Variant(std::int32_t{3}));
  // Recipients keep the To then Cc order, so item 3 is the Cc address. All three tags give the
  // plain SMTP address.
  auto last = recipients->call("Item", {std::int32_t{3}})->asObject();
  for (std::int32_t tag : {kTagSmtpAddress, kTagRecipientAddress2, kTagEmailAddress})
    EXPECT_EQ(*last->call("Fields", {tag}), Variant("dora@example.net"));
  EXPECT_FALSE(makeSafeMailItem()->call("Fields", {kTagSenderEmailAddress}));
}

TEST_F(StoreTest, ItemAddForArrivalsNotForFlagChanges) {
  auto items = std::make_shared<MailItems>(inbox());
  std::mutex mu;
  std::vector<std::string> added;
  // The callback runs off the test thread, so the list is guarded by the mutex and the test polls
  // with eventually.
  ASSERT_TRUE(items->onItemAdd([&](ObjectRef item) {
    std::lock_guard lock(mu);
    added.push_back(std::dynamic_pointer_cast<MailItem>(item)->file().name);
  }));
  // A delivery: written into tmp/, renamed into new/.
  writeFile(store_->root / "tmp" / "1.a.host", kPlain);
  fs::rename(store_->root / "tmp" / "1.a.host", store_->root / "new" / "1.a.host");
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return added.size() == 1;
  }));
  // Marking it read renames it inside the folder: no arrival. A move from
  // another folder is one.
  ASSERT_TRUE(only(inbox())->setUnread(false));
  auto spam = *inbox()->parent()->addFolder("Spam");
  put(store_->root / ".Spam", "2.b.host", kPlain, "S");
  ASSERT_TRUE(only(spam)->move(inbox()));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    // The wait is for at least two reports, so any extra report still shows up in the final
    // comparison.
    return added.size() >= 2;
  }));
  // Passing an empty function unhooks the callback before the list is compared.
  ASSERT_TRUE(items->onItemAdd({}));
  std::lock_guard lock(mu);
  EXPECT_EQ(added, (std::vector<std::string>{"1.a.host", "2.b.host:2,S"}));
}

// The event form: the folder is watched while a handler is hooked; a
// message that arrives while nobody is hooked is told to nobody.
TEST_F(StoreTest, ItemAddEventWatchesWhileHooked) {
  auto items = std::make_shared<MailItems>(inbox());
  std::mutex mu;
  std::vector<std::string> first, second;
  // Builds a handler that appends the arriving item's file name to the vector it is given. Both
  // are captured by reference, under the shared mutex.
  auto recordInto = [&](std::vector<std::string>& into) {
    return [&mu, &into](std::vector<Variant>& args) {
      std::lock_guard lock(mu);
      into.push_back(mailItemOf(args.at(0))->file().name);
    };
  };
  auto deliver = [&](const std::string& unique) {
    writeFile(store_->root / "tmp" / unique, kPlain);
    fs::rename(store_->root / "tmp" / unique, store_->root / "new" / unique);
  };
  // The event name is matched regardless of case: "itemadd" hooks the same event that
  // adviseCount("ItemAdd") counts.
  auto hooked = automation::advise(items, "itemadd", recordInto(first));
  ASSERT_TRUE(hooked);
  deliver("1.a.host");
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return first.size() == 1;
  }));
  hooked->disconnect();
  EXPECT_EQ(items->adviseCount("ItemAdd"), 0u);
  // 2.b.host arrives while nothing is hooked. Hooking again does not replay it, so second holds
  // only 3.c.host.
  deliver("2.b.host");  // nobody hooked
  auto again = automation::advise(items, "ItemAdd", recordInto(second));
  ASSERT_TRUE(again);
  deliver("3.c.host");
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return !second.empty();
  }));
  again->disconnect();
  std::lock_guard lock(mu);
  EXPECT_EQ(first, (std::vector<std::string>{"1.a.host"}));
  EXPECT_EQ(second, (std::vector<std::string>{"3.c.host"}));
}

// With an event thread named, ItemAdd runs where the host runs what it is
// posted, never on the watcher thread; a collection dropped before its
// posted event runs tells nobody.
TEST_F(StoreTest, ItemAddArrivesOnTheEventThread) {
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  // The poster only queues functions, so the test thread acts as the host's event thread and
  // decides when they run.
  setEventThread([&](std::function<void()> f) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(f));
  });
  auto items = std::make_shared<MailItems>(inbox());
  std::vector<std::thread::id> ranOn;
  auto hooked = automation::advise(items, "ItemAdd", [&](std::vector<Variant>&) { ranOn.push_back(std::this_thread::get_id()); });
  ASSERT_TRUE(hooked);
  // A file written straight into new/, without tmp/, also counts as an arrival.
  writeFile(store_->root / "new" / "1.a.host", kPlain);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return posted.size() == 1;
  }));
  // Nothing has run yet because posting only queued the work. ranOn needs no lock since only the
  // test thread runs the handler.
  EXPECT_TRUE(ranOn.empty());
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu);
    run.swap(posted);
  }
  for (auto& f : run) f();
  EXPECT_EQ(ranOn, (std::vector<std::thread::id>{std::this_thread::get_id()}));

  writeFile(store_->root / "new" / "2.b.host", kPlain);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return posted.size() == 1;
  }));
  // The collection is dropped before its queued event runs. Running that event must not reach the
  // handler, so ranOn stays at one entry.
  items.reset();
  {
    std::lock_guard lock(mu);
    run.swap(posted);
  }
  for (auto& f : run) f();
  EXPECT_EQ(ranOn.size(), 1u);
  // The event thread is a process-wide setting. Clearing it keeps later tests on the default
  // delivery path.
  setEventThread({});
}

}  // namespace
}  // namespace ostrella::mailstore
