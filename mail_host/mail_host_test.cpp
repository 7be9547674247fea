// The mail program's user-interface objects as an add-in reaches them by
// name: command bars and FindControl, Add Before, Delete, Click by
// reference, faces, the Outlook Bar, the Application's windows, the change
// listener, and the site that loads and connects an add-in library.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "mail_host/addin_site.h"
#include "mail_host/host_application.h"
#include "platform/clipboard.h"
#include "tests/support/test_env.h"

namespace ostrella::mailhost {
namespace {

using testing::TempDir;

// Calls a member by name; the test fails when the call does.
Variant call(const ObjectRef& o, std::string_view member, std::vector<Variant> args = {}) {
  // Goes through the by-name member interface, the same way an add-in reaches these objects.
  auto r = o->call(member, std::move(args));
  EXPECT_TRUE(r) << member << ": " << (r ? "" : r.error().message);
  // A failed call yields Empty, so the test can continue after the failure is recorded.
  return r ? *r : Variant();
}
ObjectRef object(const ObjectRef& o, std::string_view member, std::vector<Variant> args = {}) {
  auto v = call(o, member, std::move(args));
  // Anything that is not an object, including the Empty left by a failed call, becomes nullptr.
  return v.type() == Variant::Type::kObject ? v.asObject() : nullptr;
}
// Values that do not convert to text read as "?".
std::string text(const ObjectRef& o, std::string_view member) { return call(o, member).toString().valueOr("?"); }

// Begins with the eight-byte PNG file signature, which Picture accepts.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

class HostTest : public ::testing::Test {
 protected:
  // Each test gets its own Maildir store in its own temporary directory, with one window open.
  HostTest() : store_(std::make_shared<mailstore::StoreConfig>()) {
    store_->root = dir_ / "Maildir";
    store_->contacts = dir_ / "contacts";
    // The store's folders must exist before the application opens the namespace.
    EXPECT_TRUE(mailstore::maildir::createMaildir(store_->root));
    app_ = std::make_shared<HostApplication>(store_);
    explorer_ = app_->openExplorer();
    // Hooked after the window is built, so changes_ counts only what the test itself does.
    explorer_->setChangeListener([this] { ++changes_; });
    // This collection starts with the window's own bars, "Menu Bar" and "Standard".
    bars_ = object(explorer_, "CommandBars");
  }
  // A control added by name with its tag (and caption) set.
  ObjectRef addControl(const ObjectRef& parent, int type, const std::string& tag, int id = 1) {
    // Arguments are type then id. The id defaults to 1, so these controls differ by tag, not by
    // id.
    auto c = object(object(parent, "Controls"), "Add", {std::int32_t{type}, std::int32_t{id}});
    // FindControl matches the tag; the order checks read the caption.
    call(c, "Tag", {tag});
    call(c, "Caption", {tag});
    return c;
  }

  TempDir dir_;
  std::shared_ptr<mailstore::StoreConfig> store_;
  std::shared_ptr<HostApplication> app_;
  std::shared_ptr<Explorer> explorer_;
  ObjectRef bars_;
  int changes_ = 0;
};

TEST_F(HostTest, FindControlMeetsEveryGivenCriterionDepthFirst) {
  auto ostrella = object(bars_, "Add", {"Ostrella"});
  auto other = object(bars_, "Add", {"Other"});
  auto a = addControl(ostrella, kControlButton, "A");
  auto popup = addControl(ostrella, kControlPopup, "P");
  // Id 42 appears only on this control, which is hidden and nested in a popup of the first added
  // bar.
  auto hiddenB = addControl(popup, kControlButton, "B", 42);
  call(hiddenB, "Visible", {false});
  auto visibleB = addControl(other, kControlButton, "B");
  struct Case {
    const char* name;
    std::vector<Variant> args;
    ObjectRef want;
  } cases[] = {
      {"by tag", {Variant(), Variant(), "A"}, a},
      {"into popups, bars in order", {Variant(), Variant(), "B"}, hiddenB},
      {"visible only", {Variant(), Variant(), "B", true}, visibleB},
      {"Visible False searches all", {Variant(), Variant(), "B", false}, hiddenB},
      {"by type", {std::int32_t{kControlPopup}}, popup},
      {"by id", {Variant(), std::int32_t{42}}, hiddenB},
      {"type and tag disagree", {std::int32_t{kControlPopup}, Variant(), "A"}, nullptr},
      {"no such tag", {Variant(), Variant(), "none"}, nullptr},
      {"nothing given: the first control", {}, a},
  };
  // Arguments are type, id, tag, visible-only and recursive. The search visits bars in order and
  // enters popups depth first, so the hidden B under Ostrella's popup comes before the visible B
  // on Other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = call(bars_, "FindControl", c.args);
    EXPECT_EQ(found.type() == Variant::Type::kObject ? found.asObject() : nullptr, c.want);
  }
  // A bar's own search goes into popups only when Recursive.
  EXPECT_TRUE(call(ostrella, "FindControl", {Variant(), Variant(), "B"}).isEmpty());
  // Passing True as the fifth argument sends the bar's own search into its popup.
  EXPECT_EQ(call(ostrella, "FindControl", {Variant(), Variant(), "B", Variant(), true}).asObject(), hiddenB);
}

TEST_F(HostTest, ControlsAddAppendsOrGoesBefore) {
  auto bar = object(bars_, "Add", {"Ostrella"});
  auto controls = object(bar, "Controls");
  // Controls "1" and "2" form the starting order.
  addControl(bar, kControlButton, "1");
  addControl(bar, kControlButton, "2");
  struct Case {
    Variant before;
    bool ok;
    std::vector<std::string> order;
  } cases[] = {
      {std::int32_t{1}, true, {"new", "1", "2"}},
      {std::int32_t{2}, true, {"1", "new", "2"}},
      {Variant(), true, {"1", "2", "new"}},
      {std::int32_t{3}, true, {"1", "2", "new"}},  // one past the end
      {std::int32_t{0}, false, {"1", "2"}},
      {std::int32_t{4}, false, {"1", "2"}},
  };
  // Each case adds one control, checks the order and its Index, then deletes it, so every case
  // starts again from "1", "2".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.toString().valueOr("none"));
    // The fourth argument is Before. With two controls, 1 to 3 are accepted (3 appends), and 0 and
    // 4 are refused.
    auto added = controls->call("Add", {std::int32_t{kControlButton}, Variant(), Variant(), c.before});
    ASSERT_EQ(static_cast<bool>(added), c.ok);
    if (added) call(added->asObject(), "Caption", {"new"});
    std::vector<std::string> order;
    for (const auto& control : std::dynamic_pointer_cast<CommandBar>(bar)->controls()->items()) order.push_back(control->caption());
    EXPECT_EQ(order, c.order);
    if (added) {
      // Index counts from 1: in the order "1", "new", "2" it is 2.
      const auto at = std::find(order.begin(), order.end(), "new") - order.begin() + 1;
      EXPECT_EQ(call(added->asObject(), "Index"), Variant(static_cast<std::int32_t>(at)));
      call(added->asObject(), "Delete");
      order.erase(std::find(order.begin(), order.end(), "new"));
    }
  }
  // Only control types this host supports can be added, and type 2 is not one of them.
  EXPECT_FALSE(controls->call("Add", {std::int32_t{2}}));  // no such control type here
}

TEST_F(HostTest, DeleteRemovesControlsAndBars) {
  // Two bars of one name left from an earlier run are deleted and one fresh
  // bar is built, as the add-in does at start.
  auto old = object(bars_, "Add", {"Ostrella"});
  addControl(old, kControlButton, "Ostrella Report");
  // "ostrella" clashes with "Ostrella" because names are compared ignoring case.
  EXPECT_FALSE(bars_->call("Add", {"ostrella"}));  // names are unique
  // Counts down so that deleting a bar does not shift the indices still to be visited.
  for (int i = call(bars_, "Count").asInt32(); i >= 1; --i) {
    auto bar = object(bars_, "Item", {std::int32_t{i}});
    if (text(bar, "Name") == "Ostrella") call(bar, "Delete");
  }
  // Any member call on a deleted bar fails.
  EXPECT_FALSE(old->call("Name"));  // a deleted bar names nothing
  // Deleting a bar also takes its controls out of FindControl's search.
  EXPECT_TRUE(call(bars_, "FindControl", {Variant(), Variant(), "Ostrella Report"}).isEmpty());
  auto fresh = object(bars_, "Add", {"Ostrella"});
  auto first = addControl(fresh, kControlButton, "1");
  auto second = addControl(fresh, kControlButton, "2");
  call(first, "Delete");
  EXPECT_FALSE(first->call("Caption"));
  // Deleting the first control moves the second up to place 1.
  EXPECT_EQ(call(second, "Index"), Variant(std::int32_t{1}));
  EXPECT_EQ(call(object(fresh, "Controls"), "Count"), Variant(std::int32_t{1}));
  // The window's own bars stay.
  EXPECT_FALSE(object(bars_, "Item", {"Standard"})->call("Delete"));
}

// The window's bars hold places 1 and 2, so this added bar becomes place 3.
TEST_F(HostTest, BarsByNameOrIndex) {
  object(bars_, "Add", {"Ostrella"});
  struct Case {
    Variant key;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"Menu Bar", "Menu Bar"}, {"standard", "Standard"}, {std::int32_t{2}, "Standard"},
      {std::int32_t{3}, "Ostrella"}, {std::int32_t{0}, nullptr}, {std::int32_t{4}, nullptr}, {"None", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.toString().valueOr("?"));
    auto bar = bars_->call("Item", {c.key});
    // Names that match ignoring case succeed. Places outside 1 to 3 and unknown names fail.
    ASSERT_EQ(static_cast<bool>(bar), c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(text(bar->asObject(), "Name"), c.want);
    }
  }
  auto bar = object(bars_, "Item", {"Ostrella"});
  EXPECT_EQ(call(bar, "Visible"), Variant(false));  // new bars start hidden
  call(bar, "Visible", {true});
  call(bar, "Position", {std::int32_t{kBarBottom}});
  // Position 7 is refused, and the position stays kBarBottom.
  EXPECT_FALSE(bar->call("Position", {std::int32_t{7}}));
  auto& made = *std::dynamic_pointer_cast<CommandBar>(bar);
  EXPECT_TRUE(made.visible());
  EXPECT_EQ(made.position(), kBarBottom);
  // index() gives the bar's place in the collection.
  EXPECT_EQ(made.index(), 3);
}

TEST_F(HostTest, ClickPassesTheControlAndCancelDefaultByReference) {
  auto bar = object(bars_, "Add", {"Ostrella"});
  auto button = addControl(bar, kControlButton, "Report");
  std::vector<std::string> seen;
  // Event names match ignoring case, so "click" hooks Click.
  auto first = automation::advise(button, "click", [&](std::vector<Variant>& args) {
    seen.push_back("first " + text(args.at(0).asObject(), "Tag") + " " + *args.at(1).toString());
    // The second argument, CancelDefault, is passed by reference, so the second handler sees the
    // True set here.
    args[1] = Variant(true);
  });
  auto second = automation::advise(button, "Click", [&](std::vector<Variant>& args) {
    seen.push_back("second " + *args.at(1).toString());
  });
  ASSERT_TRUE(first && second);
  // execute() and the Execute member both raise Click. Each run starts CancelDefault at False
  // again, as the repeated record lines show.
  EXPECT_TRUE(std::dynamic_pointer_cast<CommandBarControl>(button)->execute());
  call(button, "Execute");
  EXPECT_EQ(seen, (std::vector<std::string>{"first Report False", "second True", "first Report False", "second True"}));
  // Unhooked handlers hear nothing; a popup raises no Click.
  first->disconnect();
  second->disconnect();
  // With no handler hooked, execute() returns false.
  EXPECT_FALSE(std::dynamic_pointer_cast<CommandBarControl>(button)->execute());
  auto popup = addControl(bar, kControlPopup, "Config");
  auto onPopup = automation::advise(popup, "Click", [&](std::vector<Variant>&) { seen.push_back("popup"); });
  // Executing a popup raises no Click, so seen stays at four entries.
  call(popup, "Execute");
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(HostTest, FacesFromBytesOrTheClipboard) {
  testing::IsolatedSettings settings(dir_.path());
  auto bar = object(bars_, "Add", {"Ostrella"});
  auto button = addControl(bar, kControlButton, "Report");
  auto& control = *std::dynamic_pointer_cast<CommandBarControl>(button);
  call(button, "Picture", {kPng});
  EXPECT_EQ(control.picture(), kPng);
  // A value that is not a picture is refused, and the earlier face stays.
  EXPECT_FALSE(button->call("Picture", {"not a picture"}));
  EXPECT_EQ(control.picture(), kPng);
  // The clipboard's bitmap is a DIB: it becomes a BMP file.
  std::string dib(40, '\0');
  // Byte 0 holds the header size, 40.
  dib[0] = 40;
  dib[14] = 24;  // bits per pixel
  // Twelve bytes of pixel data follow the 40-byte header.
  dib += std::string(12, '\x7f');
  {
    auto clipboard = Clipboard::open();
    ASSERT_TRUE(clipboard);
    // The clipboard must start empty for the first PasteFace to fail.
    ASSERT_TRUE((*clipboard)->empty());
  }
  EXPECT_FALSE(button->call("PasteFace"));  // nothing on it
  {
    auto clipboard = Clipboard::open();
    ASSERT_TRUE((*clipboard)->setBitmap(dib));
  }
  call(button, "PasteFace");
  // PasteFace adds a 14-byte file header in front: 14 + 40 + 12 = 66 bytes here.
  ASSERT_EQ(control.picture().size(), 14 + dib.size());
  EXPECT_EQ(control.picture().substr(0, 2), "BM");
  EXPECT_EQ(control.picture().substr(14), dib);
  // The pixel offset is 14 + 40 = 54.
  EXPECT_EQ(static_cast<unsigned char>(control.picture()[10]), 54u);  // pixels right after the header
  auto popup = addControl(bar, kControlPopup, "Config");
  // A popup takes no face.
  EXPECT_FALSE(popup->call("Picture", {kPng}));
}

TEST_F(HostTest, OutlookBarShortcuts) {
  // Panes.Item takes the pane name, ignoring case, or place 1.
  auto pane = object(object(explorer_, "Panes"), "Item", {"OutlookBar"});
  EXPECT_EQ(text(pane, "Name"), "OutlookBar");
  auto group = object(object(object(pane, "Contents"), "Groups"), "Item", {std::int32_t{1}});
  EXPECT_EQ(text(group, "Name"), "Shortcuts");
  auto shortcuts = object(group, "Shortcuts");
  // Shortcut names match ignoring case, so "inbox" finds "Inbox".
  EXPECT_EQ(text(object(shortcuts, "Item", {"inbox"}), "Name"), "Inbox");
  EXPECT_FALSE(shortcuts->call("Item", {"Spam"}));
  // Makes a Spam folder next to the Inbox to serve as the new shortcut's target.
  auto spamFolder = *(*app_->mapiNamespace()->defaultFolder(mailstore::kFolderInbox))->parent()->addFolder("Spam");
  auto spam = object(shortcuts, "Add", {ObjectRef(spamFolder), "Spam"});
  // SetIcon fails when the icon file does not exist.
  EXPECT_FALSE(spam->call("SetIcon", {(dir_ / "missing.ico").string()}));
  std::ofstream(dir_ / "ostrella.ico") << "icon";
  const int before = changes_;
  call(spam, "SetIcon", {(dir_ / "ostrella.ico").string()});
  // Setting an icon notifies the listener.
  EXPECT_GT(changes_, before);
  // What the window draws.
  const auto& drawn = explorer_->outlookBar()->groups()->items().front()->shortcuts()->items();
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[1]->name(), "Spam");
  EXPECT_EQ(drawn[1]->iconPath(), (dir_ / "ostrella.ico").string());
  EXPECT_EQ(mailstore::mailFolderOf(drawn[1]->target())->name(), "Spam");
  // Any pane name other than OutlookBar fails.
  EXPECT_FALSE(object(explorer_, "Panes")->call("Item", {"Folder List"}));
}

TEST_F(HostTest, ListenerHearsChangesNotRepeats) {
  auto bar = object(bars_, "Add", {"Ostrella"});
  auto button = addControl(bar, kControlButton, "x");
  int before = changes_;
  call(button, "Caption", {"Add to Blocked"});
  // A caption change notifies once.
  EXPECT_EQ(changes_, before + 1);
  call(button, "Caption", {"Add to Blocked"});
  // Setting the same caption again notifies nothing.
  EXPECT_EQ(changes_, before + 1);
  call(button, "Style", {std::int32_t{kStyleIconAndCaption}});
  call(button, "BeginGroup", {true});
  // Style and BeginGroup each notify once.
  EXPECT_EQ(changes_, before + 3);
  // Style 9 is refused.
  EXPECT_FALSE(button->call("Style", {std::int32_t{9}}));
  const auto& c = *std::dynamic_pointer_cast<CommandBarControl>(button);
  EXPECT_EQ(c.caption(), "Add to Blocked");
  EXPECT_EQ(c.style(), kStyleIconAndCaption);
  EXPECT_TRUE(c.beginGroup());
}

TEST_F(HostTest, ApplicationWindowsAndClose) {
  EXPECT_EQ(text(app_, "Name"), "OstrellaMail");
  EXPECT_EQ(call(object(app_, "Inspectors"), "Count"), Variant(std::int32_t{0}));
  EXPECT_EQ(call(object(app_, "Explorers"), "Count"), Variant(std::int32_t{1}));
  // The only open window is the active one.
  EXPECT_EQ(object(app_, "ActiveExplorer"), ObjectRef(explorer_));
  EXPECT_EQ(text(explorer_, "Caption"), "Inbox - OstrellaMail");
  EXPECT_EQ(mailstore::mailFolderOf(call(explorer_, "CurrentFolder"))->name(), "Inbox");
  // A new window has nothing selected.
  EXPECT_EQ(call(object(explorer_, "Selection"), "Count"), Variant(std::int32_t{0}));
  int closes = 0;
  auto hooked = automation::advise(explorer_, "Close", [&](std::vector<Variant>& args) {
    EXPECT_TRUE(args.empty());
    ++closes;
  });
  call(explorer_, "Close");
  // The member call and the C++ close() share the once-only guard, so closes stays 1.
  explorer_->close();
  EXPECT_EQ(closes, 1);
  // A closed window is neither active nor counted.
  EXPECT_TRUE(call(app_, "ActiveExplorer").isEmpty());
  EXPECT_EQ(call(object(app_, "Explorers"), "Count"), Variant(std::int32_t{0}));
  // An add-in may hold the collection longer than the application lives.
  auto next = app_->openExplorer();
  auto explorers = object(app_, "Explorers");
  // The collection shares the window list, so it still reports `next` after the application is
  // released.
  app_.reset();
  EXPECT_EQ(call(explorers, "Count"), Variant(std::int32_t{1}));
  EXPECT_EQ(object(explorers, "Item", {std::int32_t{1}}), ObjectRef(next));
}

// A recorder the fake add-in writes its calls to.
class Recorder : public automation::Dispatch {
 public:
  Recorder() {
    // Record takes one string and appends it to lines in call order.
    addMember("Record", {automation::Param{automation::ParamType::kString}}, [this](std::vector<Variant>& a) -> Result<Variant> {
      lines.push_back(a[0].asString());
      return Variant();
    });
  }
  std::vector<std::string> lines;
};

class AddInSiteTest : public HostTest {
 protected:
  AddInSiteTest() : recorder_(std::make_shared<Recorder>()) {
    // The factory always hands out this fixture's recorder, so whatever the add-in records lands
    // in recorder_.
    automation::registerClass("MailHostTest.Recorder", "", [r = recorder_]() -> Result<ObjectRef> { return ObjectRef(r); });
  }
  // Unregistered so the class name does not outlive the fixture.
  ~AddInSiteTest() override { automation::unregisterClass("MailHostTest.Recorder"); }
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(AddInSiteTest, ConnectsAndDisconnectsInOrder) {
  struct Case {
    const char* name;
    bool withWindow;
    std::vector<std::string> want;
  } cases[] = {
      {"with a window",
       true,
       {"OnConnection 1 nothing array(0)", "OnStartupComplete array(0)", "Close", "OnBeginShutdown array(0)",
        "OnDisconnection 1 array(0)"}},
      {"headless",
       false,
       {"OnConnection 1 nothing array(0)", "no explorer", "OnStartupComplete array(0)", "OnBeginShutdown array(0)",
        "OnDisconnection 1 array(0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one recorder, so it is cleared before each.
    recorder_->lines.clear();
    auto app = std::make_shared<HostApplication>(store_);
    std::shared_ptr<Explorer> window = c.withWindow ? app->openExplorer() : nullptr;
    // The second argument names the class to create from the library.
    auto site = AddInSite::load(FAKE_ADDIN_PATH, "MailHostTest.Connect");
    ASSERT_TRUE(site) << site.error().message;
    ASSERT_TRUE((*site)->connect(app));
    EXPECT_TRUE((*site)->connected());
    if (window) {
      // With a window, a bar named "Fake" exists after connecting.
      EXPECT_TRUE(window->commandBars()->byName("Fake"));
    }
    // While connected, canUnloadNow gives no answer; after disconnecting it reports 0.
    EXPECT_EQ((*site)->canUnloadNow(), std::nullopt);
    ASSERT_TRUE((*site)->disconnect());
    // With a window, "Close" falls between OnStartupComplete and OnBeginShutdown. Without one, "no
    // explorer" comes right after OnConnection.
    EXPECT_EQ(recorder_->lines, c.want);
    EXPECT_EQ((*site)->canUnloadNow(), std::optional<int>(0));
    // After disconnecting, the site holds no add-in.
    EXPECT_FALSE((*site)->addIn());
    if (window) {
      // Disconnecting leaves the window closed.
      EXPECT_TRUE(window->closed());
    }
  }
}

TEST_F(AddInSiteTest, LoadFailuresSayWhat) {
  // A library file that does not exist fails to load, and the message names the file.
  auto missing = AddInSite::load(dir_ / "libNothing.so");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("libNothing.so"), std::string::npos);
  // A class the library does not have fails, and the message names the class.
  auto wrongClass = AddInSite::load(FAKE_ADDIN_PATH, "MailHostTest.Nothing");
  ASSERT_FALSE(wrongClass);
  EXPECT_NE(wrongClass.error().message.find("MailHostTest.Nothing"), std::string::npos);
}

}  // namespace
}  // namespace ostrella::mailhost
