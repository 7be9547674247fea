// New-mail monitoring: which folders the add-in watches for the settings
// "AutoCheck" and "AutoFolders", and that an arriving message is handed to
// the single-item processor (a blocked sender's message ends in Spam).
#include <gtest/gtest.h>

#include "tests/outlook_addin/addin_fixture.h"

namespace ostrella::testing {
namespace {

class AddinMonitorTest : public AddinTest {
 protected:
  AddinMonitorTest() {
    // One read message in each folder, so a watched collection shows its
    // folder (read: the start-up processor leaves it alone).
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H"}) deliver(folder(name), message("x@example.net", "x"), "S");
    deliver(inbox_, message("x@example.net", "x"), "S");
  }
  std::string entry(const std::string& name) {
    auto f = name == "Inbox" ? inbox_ : folder(name);
    return name + "^" + f->entryId();
  }
  // The folder a watched collection belongs to ("" for an empty slot).
  std::string watched(const outlook::addin::Connect& addin, int slot) {
    const Variant& items = addin.newItems(slot);
    if (items.isEmpty()) return "";
    auto first = items.asObject()->call("Item", {std::int32_t{1}});
    if (!first) return "?";
    auto parent = first->asObject()->call("Parent");
    const std::string id = parent->asObject()->call("EntryID")->asString();
    if (id == inbox_->entryId()) return "Inbox";
    for (const auto& f : inbox_->parent()->subfolders())
      if (f->entryId() == id) return f->name();
    return "?";
  }
};

TEST_F(AddinMonitorTest, WatchedFoldersFollowTheSettings) {
  auto gone = folder("Gone");
  const std::string goneEntry = entry("Gone");
  std::filesystem::remove_all(gone->path());
  struct {
    std::string name;
    std::optional<std::string> autoCheck;
    std::vector<std::string> autoFolders;
    std::array<std::string, 6> want;
    bool startUp;
  } cases[] = {
      {"off", "False", {"A", "B"}, {"", "", "", "", "", ""}, false},
      {"no folders", std::nullopt, {}, {"Inbox", "", "", "", "", ""}, true},
      {"any other switch", "false", {}, {"Inbox", "", "", "", "", ""}, true},
      {"three", "True", {"Inbox", "A", "B"}, {"Inbox", "A", "B", "", "", ""}, true},
      {"eight", std::nullopt, {"A", "B", "C", "D", "E", "F", "G", "H"}, {"A", "B", "C", "D", "E", "F"}, true},
      {"first deleted", std::nullopt, {"Gone", "A", "B"}, {"Inbox", "A", "B", "", "", ""}, true},
      {"no identifier", std::nullopt, {"A", "B-", "C"}, {"A", "", "C", "", "", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.autoCheck) store(settings::AutoCheck, *c.autoCheck);
    else (void)userHive().deleteValue(settings::AutoCheck.key, settings::AutoCheck.name);
    std::string list;
    for (const auto& name : c.autoFolders) {
      if (!list.empty()) list += "~";
      list += name == "Gone" ? goneEntry : name == "B-" ? std::string("B") : entry(name);
    }
    store(settings::AutoFolders, list);
    auto addin = makeConnect();
    connect(addin, std::make_shared<mailstore::MailApplication>(store_));
    for (int slot = 1; slot <= 6; ++slot) {
      SCOPED_TRACE(slot);
      EXPECT_EQ(watched(*addin, slot), c.want[slot - 1]);
      // Through the class interface too.
      EXPECT_EQ(addin->call("objNewItems" + std::to_string(slot))->isEmpty(), c.want[slot - 1].empty());
    }
    EXPECT_EQ(addin->startUpHost() != nullptr, c.startUp);
    // The single-item processor runs whatever the switch says.
    EXPECT_NE(addin->singleItemHost(), nullptr);
  }
}

TEST_F(AddinMonitorTest, AnArrivingMessageIsHandedToTheProcessor) {
  store(settings::AutoFolders, entry("A") + "~" + entry("B"));
  store(settings::BlackList, "foe@example.net");
  auto addin = makeConnect();
  connect(addin, std::make_shared<mailstore::MailApplication>(store_));
  ASSERT_FALSE(addin->newItems(2).isEmpty());

  // C is not in the list: its message is not handed over and stays.
  deliver(folder("C"), message("foe@example.net", "unwatched"));
  deliver(folder("B"), message("foe@example.net", "watched"));
  ASSERT_TRUE(pumpUntil([&] { return countIn(spam_) == 1; }));
  EXPECT_EQ(countIn(folder("B")), 1);  // the read message it held
  EXPECT_EQ(countIn(folder("C")), 2);
}

TEST_F(AddinMonitorTest, TheStartUpProcessorChecksWaitingUnreadMail) {
  store(settings::BlackList, "foe@example.net");
  deliver(inbox_, message("foe@example.net", "waiting"));
  auto addin = makeConnect();
  connect(addin, std::make_shared<mailstore::MailApplication>(store_));
  ASSERT_TRUE(pumpUntil([&] { return countIn(spam_) == 1; }));
  EXPECT_EQ(countIn(inbox_), 1);  // the read one
}

}  // namespace
}  // namespace ostrella::testing
