// The bridge's hook inside the stand-in mail program, both in this process:
// the hook runs for this thread's window events, the worker answers on its
// own thread, and the engine calls are recorded.
#include "oe_bridge/express_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "oe_bridge/event_channel.h"
#include "oe_bridge/event_worker.h"
#include "platform/common_controls.h"
#include "platform/shared_section.h"
#include "platform/window_system.h"
#include "sim/express/express_store.h"
#include "sim/express/express_windows.h"
#include "tests/support/test_env.h"

namespace ostrella::oe {
namespace {

using namespace win;
using ::testing::ElementsAre;
using testing::TempDir;

const std::string kIdentity = "{50000000-0000-4000-8000-000000000002}";

std::string message(const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\nBody of " + subject + " \xe9\xff\r\n";
}

LRESULT threadHook(int code, WPARAM w, LPARAM l) { return expressCbtHook(code, w, l); }

class ExpressHookTest : public ::testing::Test {
 public:
  void SetUp() override {
    win::internal::resetForTests();
    resetHookState();
    testing::store(RootKey::kCurrentUser, "Identities\\" + kIdentity + "\\" + std::string(sim::kExpressKey), "Store Root",
                   (dir_.path() / "store").string());
    auto opened = sim::ExpressStore::openForIdentity(kIdentity);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  void TearDown() override {
    windows_.reset();
    if (hook_) UnhookWindowsHookEx(hook_);
    worker_.reset();
    win::internal::resetForTests();
    oe::internal::setAcknowledgeBoundForTests(kAcknowledgeBound);
  }

  void installHook() {
    hook_ = SetWindowsHookEx(WH_CBT, threadHook, GetCurrentThreadId());
    ASSERT_NE(hook_, 0u);
    (*sharedValue(kHookSection))->store(hook_);
  }
  void startWorker(std::function<void(const EngineCall&)> also = {}) {
    EventWorkerOptions options;
    options.poll = std::chrono::milliseconds(10);
    options.caller = [this, also](const EngineCall& call) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call.member + (call.hasArgument ? " " + call.argument : ""));
      }
      if (also) also(call);
    };
    worker_ = std::make_unique<EventWorker>(options);
    ASSERT_TRUE(worker_->waitStarted(std::chrono::seconds(5)));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool callsReach(std::size_t n) {
    return testing::eventually([&] {
      windows_->pump();
      return calls().size() >= n;
    });
  }
  void openWindows() {
    windows_ = std::make_unique<sim::ExpressWindows>(*store_);
    windows_->pump();
  }
  HWND toolbar() const { return FindWindowEx(windows_->folderBarFrame(), 0, TOOLBARCLASSNAME, ""); }
  void select(std::initializer_list<int> items) {
    ListView_SetItemState(windows_->messageList(), -1, 0, LVIS_SELECTED);
    for (int i : items) ListView_SetItemState(windows_->messageList(), i, LVIS_SELECTED, LVIS_SELECTED);
  }
  std::vector<std::string> subjectsIn(std::string_view folder) {
    std::vector<std::string> out;
    auto f = store_->findFolder(folder);
    if (!f) return out;
    for (const auto& m : store_->messages(f->id)) out.push_back(sim::headerValue(*store_->messageBytes(m.id), "Subject"));
    return out;
  }

  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  std::unique_ptr<sim::ExpressStore> store_;
  std::unique_ptr<sim::ExpressWindows> windows_;
  std::unique_ptr<EventWorker> worker_;
  HHOOK hook_ = 0;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The hook's states and flags after sequences of window events, each from a
// fresh mail program: what the table says is the whole state that matters.
TEST_F(ExpressHookTest, StatesAndFlagsAfterEventSequences) {
  struct Flags {
    bool mainCreatedSeen, mainActivatedSeen, toolbar, firstListFocusDone, spamCreationPending, waitingForSpamFolder,
        listHasSelection;
    int copyState;
    bool operator==(const Flags&) const = default;
  };
  struct Case {
    const char* name;
    bool spamFolder;  // the store has one before the program starts
    bool hookFirst;   // the hook is installed before the program starts
    std::function<void(ExpressHookTest&)> then;
    Flags expected;
    bool pump = true;  // run the queued keystrokes afterwards
  } cases[] = {
      {"program starts under the hook, Spam exists", true, true, [](ExpressHookTest&) {},
       {true, true, true, true, false, false, false, -1}},
      {"program starts under the hook, no Spam: created at once", false, true, [](ExpressHookTest&) {},
       {true, true, true, true, false, false, false, -1}},
      {"program ran before the hook: nothing until an event", true, false, [](ExpressHookTest&) {},
       {false, false, false, false, false, false, false, -1}},
      {"program ran before the hook, then its list gets the focus again: not activated yet", true, false,
       [](ExpressHookTest& t) {
         SetFocus(t.windows_->folderTree());
         SetFocus(t.windows_->messageList());
       },
       {false, false, false, false, false, false, false, -1}},
      {"program ran before the hook, then its main window is activated", true, false,
       [](ExpressHookTest& t) {
         HWND dialog = CreateWindowEx(0, "#32770", "Other", WS_VISIBLE, 0, 0, 1, 1, t.windows_->mainWindow(), 0);
         DestroyWindow(dialog);
       },
       {false, true, true, true, false, false, false, -1}},
      {"a message selected", true, true, [](ExpressHookTest& t) { t.select({0}); },
       {true, true, true, true, false, false, true, -1}},
      {"a message selected, then the tree has the focus", true, true,
       [](ExpressHookTest& t) {
         t.select({0});
         SetFocus(t.windows_->folderTree());
       },
       {true, true, true, true, false, false, false, -1}},
      {"Create Folder opened by hand while creation is not pending: nothing typed", true, true,
       [](ExpressHookTest&) { sim::pressChord("ctrl+shift+e"); },
       {true, true, true, true, false, false, false, -1}},
      {"a copy run's first step: the property sheet opens", true, true,
       [](ExpressHookTest& t) {
         t.select({0});
         Toolbar_ClickButton(t.toolbar(), kAddToBlockedCommand);
       },
       {true, true, true, true, false, false, true, 1},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::internal::resetForTests();
    resetHookState();
    if (hook_) UnhookWindowsHookEx(hook_);
    hook_ = 0;
    windows_.reset();
    TempDir storeDir;
    auto opened = sim::ExpressStore::open(storeDir.path() / "store");
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    if (c.spamFolder) {
      ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
    }
    ASSERT_TRUE(store_->addMessage(store_->inbox(), message("a@x", "one")));
    if (c.hookFirst) installHook();
    openWindows();
    if (!c.hookFirst) installHook();
    c.then(*this);
    if (c.pump) windows_->pump();
    auto s = hookSnapshot();
    Flags got{s.mainCreatedSeen, s.mainActivatedSeen, s.toolbar != 0, s.firstListFocusDone, s.spamCreationPending,
              s.waitingForSpamFolder, s.listHasSelection, s.copyState};
    EXPECT_EQ(got, c.expected) << "created " << got.mainCreatedSeen << " activated " << got.mainActivatedSeen
                               << " toolbar " << got.toolbar << " firstFocus " << got.firstListFocusDone
                               << " pending " << got.spamCreationPending << " waiting " << got.waitingForSpamFolder
                               << " selection " << got.listHasSelection << " copyState " << got.copyState;
    if (!c.spamFolder && c.hookFirst) {
      EXPECT_TRUE(store_->findFolder("Spam"));
    }
  }
  windows_.reset();
}

TEST_F(ExpressHookTest, FirstListFocusPutsTheToolbarInAndCreatesTheSpamFolderOnce) {
  installHook();
  startWorker();
  openWindows();
  HWND bar = toolbar();
  ASSERT_NE(bar, 0u);
  EXPECT_FALSE(IsWindowVisible(FindWindowEx(windows_->folderBarFrame(), 0, "FolderBar Window", "")));
  std::vector<std::string> buttons;
  for (int id = 1; id <= 4; ++id) {
    char text[64] = "";
    SendMessage(bar, TB_GETBUTTONTEXTA, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(text));
    buttons.push_back(std::string(text) + (SendMessage(bar, TB_ISBUTTONENABLED, static_cast<WPARAM>(id), 0) ? "" : " (disabled)"));
  }
  EXPECT_THAT(buttons, ElementsAre("Add To Blocked", "Add To SafeList", "Configure", "Reports"));
  auto images = static_cast<HIMAGELIST>(SendMessage(bar, TB_GETIMAGELIST, 0, 0));
  ASSERT_EQ(ImageList_GetImageCount(images), 4);
  EXPECT_EQ(iconImage(ImageList_GetIcon(images, 0, 0)).substr(1, 3), "PNG");

  // The Create Folder dialog was driven by keystrokes: "Spam" below Local
  // Folders, selected in the main tree, and the worker told.
  ASSERT_TRUE(store_->findChild(store_->root(), "Spam"));
  EXPECT_EQ(store_->findChild(store_->root(), "Spam")->name, "Spam");
  ASSERT_TRUE(callsReach(1));
  EXPECT_THAT(calls(), ElementsAre("showSpamFolderCreatedMessage"));
  EXPECT_EQ(TreeView_GetItemText(windows_->folderTree(), TreeView_GetSelection(windows_->folderTree())), "Spam");
  auto state = hookSnapshot();
  EXPECT_FALSE(state.spamCreationPending);
  EXPECT_FALSE(state.waitingForSpamFolder);
  EXPECT_EQ(FindWindowEx(0, 0, "#32770", "Create Folder"), 0u);

  // Later focus changes create nothing more.
  SetFocus(windows_->folderTree());
  SetFocus(windows_->messageList());
  windows_->pump();
  EXPECT_EQ(store_->folders().size(), 7u);
}

TEST_F(ExpressHookTest, AFolderNamedSpamInAnyCaseAnywhereMeansNoNewFolder) {
  auto inbox = store_->inbox();
  ASSERT_TRUE(store_->createFolder(inbox, "SPAM"));
  installHook();
  openWindows();
  EXPECT_TRUE(hookSnapshot().firstListFocusDone);
  EXPECT_FALSE(hookSnapshot().spamCreationPending);
  EXPECT_EQ(store_->folders().size(), 7u);
  EXPECT_EQ(FindWindowEx(0, 0, "#32770", "Create Folder"), 0u);
}

TEST_F(ExpressHookTest, AMailProgramStartedBeforeTheHookGetsItsToolbarAtItsNextActivation) {
  ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
  openWindows();
  installHook();
  EXPECT_EQ(toolbar(), 0u);
  // A dialog comes and goes; the main window is activated again.
  SendMessage(windows_->messageList(), WM_NULL, 0, 0);
  HWND dialog = CreateWindowEx(0, "#32770", "Some dialog", WS_VISIBLE, 0, 0, 10, 10, windows_->mainWindow(), 0);
  DestroyWindow(dialog);
  EXPECT_NE(toolbar(), 0u);
  EXPECT_EQ(hookSnapshot().browser, windows_->mainWindow());
  EXPECT_FALSE(hookSnapshot().mainCreatedSeen);
}

TEST_F(ExpressHookTest, AddToBlockedReportsEachSelectedMessageInListOrderThenMovesThemToSpam) {
  ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
  const std::string first = message("a@spam.example", "one"), second = message("b@spam.example", "two");
  ASSERT_TRUE(store_->addMessage(store_->inbox(), first));
  ASSERT_TRUE(store_->addMessage(store_->inbox(), message("friend@example.org", "keep")));
  ASSERT_TRUE(store_->addMessage(store_->inbox(), second));
  installHook();
  startWorker();
  openWindows();
  HCURSOR before = GetCursor();
  select({2, 0});
  ASSERT_TRUE(Toolbar_ClickButton(toolbar(), kAddToBlockedCommand));
  ASSERT_TRUE(callsReach(2));
  windows_->pump();
  EXPECT_THAT(calls(), ElementsAre("ReportOEMessage " + first, "ReportOEMessage " + second));
  EXPECT_THAT(subjectsIn("Spam"), ElementsAre("one", "two"));
  EXPECT_THAT(subjectsIn("Inbox"), ElementsAre("keep"));
  EXPECT_EQ(GetCursor(), before);
  auto state = hookSnapshot();
  EXPECT_FALSE(state.movePending);
  EXPECT_EQ(state.copyState, 0);
  EXPECT_EQ(state.hidden1, 0u) << "each hidden dialog put its procedure back when destroyed";

  // "Add To SafeList" from the Spam folder: back to the Inbox.
  windows_->openFolder(store_->findFolder("Spam")->id);
  SetFocus(windows_->messageList());
  select({1});
  ASSERT_TRUE(Toolbar_ClickButton(toolbar(), kAddToSafeListCommand));
  ASSERT_TRUE(callsReach(3));
  windows_->pump();
  EXPECT_EQ(calls().back(), "SafeListSender " + second);
  EXPECT_THAT(subjectsIn("Inbox"), ElementsAre("keep", "two"));
}

TEST_F(ExpressHookTest, ConfigureAndReportsSignalTheWorker) {
  ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
  installHook();
  startWorker();
  openWindows();
  Toolbar_ClickButton(toolbar(), kConfigureCommand);
  ASSERT_TRUE(callsReach(1));
  Toolbar_ClickButton(toolbar(), kReportsCommand);
  ASSERT_TRUE(callsReach(2));
  EXPECT_THAT(calls(), ElementsAre("showConfigure", "showStats"));
  // Without a selection the report buttons do nothing.
  select({});
  Toolbar_ClickButton(toolbar(), kAddToBlockedCommand);
  windows_->pump();
  EXPECT_EQ(hookSnapshot().copyState, -1);
}

TEST_F(ExpressHookTest, WithoutTheWorkerARunStopsAfterTheFirstCopyAndGivesBackCursorAndSelection) {
  ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
  ASSERT_TRUE(store_->addMessage(store_->inbox(), message("a@x", "one")));
  ASSERT_TRUE(store_->addMessage(store_->inbox(), message("b@x", "two")));
  installHook();
  openWindows();
  HCURSOR before = GetCursor();
  select({0, 1});
  Toolbar_ClickButton(toolbar(), kConfigureCommand);  // nobody listens: nothing happens
  ASSERT_TRUE(Toolbar_ClickButton(toolbar(), kAddToBlockedCommand));
  windows_->pump();
  EXPECT_EQ(GetCursor(), before);
  EXPECT_EQ(ListView_GetSelectedCount(windows_->messageList()), 2);
  EXPECT_EQ(hookSnapshot().copyState, 0);
  EXPECT_THAT(subjectsIn("Inbox"), ElementsAre("one", "two"));
  EXPECT_EQ(FindWindowEx(0, 0, "#32770", ""), 0u) << "no dialog left open";
}

TEST_F(ExpressHookTest, ALateAcknowledgementStillReportsTheMessage) {
  ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
  const std::string first = message("a@x", "one"), second = message("b@x", "two");
  ASSERT_TRUE(store_->addMessage(store_->inbox(), first));
  ASSERT_TRUE(store_->addMessage(store_->inbox(), second));
  oe::internal::setAcknowledgeBoundForTests(std::chrono::milliseconds(20));
  installHook();
  // The engine call for the first message takes longer than the mail
  // program waits for the second acknowledgement.
  startWorker([](const EngineCall& call) {
    if (call.argument.find("one") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  openWindows();
  select({0, 1});
  ASSERT_TRUE(Toolbar_ClickButton(toolbar(), kAddToBlockedCommand));
  windows_->pump();
  EXPECT_THAT(subjectsIn("Spam"), ElementsAre("one", "two")) << "the mail program went on without waiting";
  ASSERT_TRUE(callsReach(2));
  EXPECT_THAT(calls(), ElementsAre("ReportOEMessage " + first, "ReportOEMessage " + second));
}

TEST_F(ExpressHookTest, FocusHandlingIgnoresWindowsWithVeryLongTitles) {
  ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
  installHook();
  openWindows();
  struct Case {
    std::size_t titleLength;
    bool handled;
  } cases[] = {{500, true}, {501, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.titleLength);
    SetFocus(windows_->messageList());
    ASSERT_NE(hookSnapshot().listParent, 0u);
    // Any other window taking the focus puts the list parent's procedure
    // back, unless its title is too long to be looked at.
    HWND other = CreateWindowEx(0, "Edit", std::string(c.titleLength, 't'), WS_CHILD, 0, 0, 1, 1, windows_->mainWindow(), 0);
    auto before = GetWindowLongPtr(hookSnapshot().listParent, GWLP_WNDPROC);
    SetFocus(other);
    EXPECT_EQ(GetWindowLongPtr(hookSnapshot().listParent, GWLP_WNDPROC) != before, c.handled);
    DestroyWindow(other);
  }
}

TEST_F(ExpressHookTest, UnloadTakesTheToolbarAwayAndPutsEverythingBack) {
  ASSERT_TRUE(store_->createFolder(store_->root(), "Spam"));
  installHook();
  openWindows();
  HWND frame = windows_->folderBarFrame();
  ASSERT_NE(toolbar(), 0u);
  auto hooked = GetWindowLongPtr(frame, GWLP_WNDPROC);
  unloadExpressHook();
  EXPECT_EQ(toolbar(), 0u);
  EXPECT_TRUE(IsWindowVisible(FindWindowEx(frame, 0, "FolderBar Window", "")));
  EXPECT_NE(GetWindowLongPtr(frame, GWLP_WNDPROC), hooked);
}

}  // namespace
}  // namespace ostrella::oe
