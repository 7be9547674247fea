/*
 * Tests the headless window system against the event orders and behaviour that hook and subclass
 * code depend on. SetUp and TearDown give each test a fresh desktop through resetForTests and
 * re-register the "Recorder" class, whose procedure logs what it sees into gLog. CBT hooks log
 * into gLog too, so a test can compare one interleaved sequence of hook events and window messages
 * against an expected list. Queued keystrokes only arrive when pump drains the calling thread's
 * queue through PeekMessage, TranslateMessage and DispatchMessage.
 */
#include "platform/window_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common_controls.h"

namespace ostrella::win {
namespace {

using ::testing::ElementsAre;

// What the procedures and hooks below saw, in order.
std::vector<std::string> gLog;

// A window's title, or its class name when the title is empty, so the untitled tab control logs as
// "SysTabControl32".
std::string nameOf(HWND h) { return windowText(h).empty() ? className(h) : windowText(h); }

// Logs creation, key-downs, characters, commands and notifications, then passes every message to
// DefWindowProc so the window keeps its default handling; key-ups are not logged.
LRESULT recordingProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) gLog.push_back("create " + nameOf(h));
  if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) {
    // Keys pressed while Alt is down arrive as WM_SYSKEYDOWN. The extra information is that of the
    // keystroke being dispatched now, which is the dwExtraInfo given to SendInput.
    gLog.push_back(std::string(msg == WM_SYSKEYDOWN ? "syskey " : "key ") + std::to_string(wParam) + " -> " + nameOf(h) +
                   " extra " + std::to_string(GetMessageExtraInfo()));
  }
  if (msg == WM_CHAR) gLog.push_back(std::string("char ") + static_cast<char>(wParam) + " -> " + nameOf(h));
  if (msg == WM_COMMAND) gLog.push_back("command " + std::to_string(LOWORD(wParam)));
  // WM_NOTIFY's lParam points at an NMHDR; its code is logged as a signed number, such as -101.
  if (msg == WM_NOTIFY) gLog.push_back("notify " + std::to_string(reinterpret_cast<const NMHDR*>(lParam)->code));
  return DefWindowProc(h, msg, wParam, lParam);
}

// The one hook a test installs; TearDown removes it, and the hook procedures pass it to
// CallNextHookEx.
HHOOK gHook = 0;
LRESULT recordingCbt(int code, WPARAM wParam, LPARAM lParam) {
  // Indexed by the CBT code, so HCBT_SETFOCUS (9) logs as "HCBT_SETFOCUS"; only the four codes the
  // tests raise have names.
  const char* names[] = {"", "", "", "HCBT_CREATEWND", "HCBT_DESTROYWND", "HCBT_ACTIVATE", "", "", "", "HCBT_SETFOCUS"};
  gLog.push_back(std::string(names[code]) + " " + nameOf(static_cast<HWND>(wParam)));
  // Returns the rest of the chain's answer, which is 0 at its end, so this hook never prevents an
  // action.
  return CallNextHookEx(gHook, code, wParam, lParam);
}

class WindowSystemTest : public ::testing::Test {
 protected:
  // The reset comes before clearing the log and before registering the class, because it forgets
  // every class and may destroy leftover windows.
  void SetUp() override {
    internal::resetForTests();
    gLog.clear();
    RegisterClass("Recorder", recordingProc);
  }
  // Unhooks before the reset because resetForTests leaves this process's hooks installed.
  void TearDown() override {
    if (gHook) UnhookWindowsHookEx(gHook);
    gHook = 0;
    internal::resetForTests();
  }
  // Drains the queue without waiting; a WM_CHAR that TranslateMessage posts after a key-down is
  // taken by the same loop.
  static void pump() {
    MSG msg;
    while (PeekMessage(&msg)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
};

// Two subclassers on one window, each passing on to the procedure it
// replaced; either may leave first without cutting the other off.
std::vector<std::string> gChain;
// The procedure each subclasser replaced and passes messages on to; the test rewrites
// gSecondPrevious to unlink the first subclasser from behind.
WNDPROC gFirstPrevious = nullptr, gSecondPrevious = nullptr;
LRESULT firstSubclass(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER) gChain.push_back("first");
  return CallWindowProc(gFirstPrevious, h, msg, w, l);
}
LRESULT secondSubclass(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER) gChain.push_back("second");
  return CallWindowProc(gSecondPrevious, h, msg, w, l);
}
LRESULT baseProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER) gChain.push_back("base");
  return DefWindowProc(h, msg, w, l);
}

TEST_F(WindowSystemTest, SubclassChainsPassOnAndUnwindInEitherOrder) {
  RegisterClass("Base", baseProc);
  struct Case {
    const char* name;
    bool firstLeavesFirst;
  } cases[] = {{"last in, first out", false}, {"first in, first out", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND h = CreateWindowEx(0, "Base", "w", 0, 0, 0, 10, 10, 0, 0);
    // SetWindowLongPtr returns the replaced procedure, so the first subclasser records baseProc
    // and the second records firstSubclass.
    gFirstPrevious = toWndProc(SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(firstSubclass)));
    gSecondPrevious = toWndProc(SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(secondSubclass)));
    ASSERT_EQ(gFirstPrevious, baseProc);
    ASSERT_EQ(gSecondPrevious, firstSubclass);
    gChain.clear();
    SendMessage(h, WM_USER, 0, 0);
    EXPECT_THAT(gChain, ElementsAre("second", "first", "base"));

    if (c.firstLeavesFirst) {
      // The first subclasser is no longer the window's procedure: it leaves
      // by handing its successor its own predecessor.
      gSecondPrevious = gFirstPrevious;
      gChain.clear();
      SendMessage(h, WM_USER, 0, 0);
      EXPECT_THAT(gChain, ElementsAre("second", "base"));
      // The second subclasser then leaves by restoring its predecessor, which is now baseProc, and
      // gets itself back as the replaced procedure.
      EXPECT_EQ(SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(gSecondPrevious)), fromWndProc(secondSubclass));
    } else {
      // Last in, first out: the second subclasser restores firstSubclass directly, and the first
      // then restores baseProc.
      EXPECT_EQ(SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(gSecondPrevious)), fromWndProc(secondSubclass));
      gChain.clear();
      SendMessage(h, WM_USER, 0, 0);
      EXPECT_THAT(gChain, ElementsAre("first", "base"));
      EXPECT_EQ(SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(gFirstPrevious)), fromWndProc(firstSubclass));
    }
    gChain.clear();
    SendMessage(h, WM_USER, 0, 0);
    EXPECT_THAT(gChain, ElementsAre("base"));
    DestroyWindow(h);
  }
}

TEST_F(WindowSystemTest, CbtEventsComeInTheOrderHookCodeReliesOn) {
  gHook = SetWindowsHookEx(WH_CBT, recordingCbt, GetCurrentThreadId());
  ASSERT_NE(gHook, 0u);
  HWND main = CreateWindowEx(0, "Recorder", "Main", WS_VISIBLE, 0, 0, 100, 100, 0, 0);
  HWND list = CreateWindowEx(0, "Recorder", "List", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, main, 1);
  // No WS_CHILD but a parent: a top-level dialog owned by main, not one of main's children.
  HWND dialog = CreateWindowEx(0, "#32770", "Dialog", 0, 0, 0, 50, 50, main, 0);
  HWND tab = CreateWindowEx(0, "SysTabControl32", "", WS_CHILD, 0, 0, 50, 50, dialog, 2);
  SetFocus(list);
  gLog.clear();
  SetFocus(tab);      // activates the dialog first
  DestroyWindow(dialog);  // the owner comes back with its list focused
  // Destroying the dialog reports the dialog before its child. The owner is then reactivated, and
  // the focus goes back to the list, which held it last.
  EXPECT_THAT(gLog, ElementsAre("HCBT_ACTIVATE Dialog", "HCBT_SETFOCUS SysTabControl32", "HCBT_DESTROYWND Dialog",
                                "HCBT_DESTROYWND SysTabControl32", "HCBT_ACTIVATE Main", "HCBT_SETFOCUS List"));
  EXPECT_EQ(GetFocus(), list);

  // Creation: the hook sees the window, named and placed, before its
  // procedure gets WM_CREATE.
  gLog.clear();
  // wParam already names the window at HCBT_CREATEWND, so the hook reads its title "Late" before
  // WM_CREATE.
  CreateWindowEx(0, "Recorder", "Late", WS_CHILD, 0, 0, 1, 1, main, 3);
  EXPECT_THAT(gLog, ElementsAre("HCBT_CREATEWND Late", "create Late"));
}

// Answers 1, which prevents the action, for two titles; every other event goes down the chain.
LRESULT preventingCbt(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND && windowText(static_cast<HWND>(wParam)) == "Refused") return 1;
  if (code == HCBT_SETFOCUS && windowText(static_cast<HWND>(wParam)) == "Untouchable") return 1;
  return CallNextHookEx(gHook, code, wParam, lParam);
}

TEST_F(WindowSystemTest, AHookThatAnswersNonZeroPreventsTheAction) {
  gHook = SetWindowsHookEx(WH_CBT, preventingCbt, GetCurrentThreadId());
  HWND main = CreateWindowEx(0, "Recorder", "Main", WS_VISIBLE, 0, 0, 1, 1, 0, 0);
  // A refused creation returns 0 and leaves no window that FindWindowEx could find.
  EXPECT_EQ(CreateWindowEx(0, "Recorder", "Refused", WS_CHILD, 0, 0, 1, 1, main, 0), 0u);
  EXPECT_EQ(FindWindowEx(main, 0, "", "Refused"), 0u);
  HWND other = CreateWindowEx(0, "Recorder", "Untouchable", WS_CHILD, 0, 0, 1, 1, main, 0);
  SetFocus(main);
  SetFocus(other);
  // The refused HCBT_SETFOCUS leaves the focus where the previous SetFocus put it.
  EXPECT_EQ(GetFocus(), main);
}

TEST_F(WindowSystemTest, KeystrokesReachTheFocusedWindowInOrderWhenTaken) {
  HWND main = CreateWindowEx(0, "Recorder", "Main", WS_VISIBLE, 0, 0, 1, 1, 0, 0);
  HWND edit = CreateWindowEx(0, "Recorder", "Edit", WS_CHILD, 0, 0, 1, 1, main, 1);
  SetFocus(edit);
  gLog.clear();
  // Builds one keystroke with extra information 77, which every logged key-down reports.
  auto key = [](std::uint16_t vk, std::uint16_t scan, bool up) {
    INPUT in;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    in.ki.dwExtraInfo = 77;
    return in;
  };
  // Shift+S, then P, then Alt+M: as a hook types a name and opens a menu.
  std::vector<INPUT> inputs{key(VK_SHIFT, 42, false), key('S', 31, false), key('S', 31, true), key(VK_SHIFT, 42, true),
                            key('P', 25, false),      key('P', 25, true),  key(VK_MENU, 56, false),
                            key('M', 50, false),      key('M', 50, true),  key(VK_MENU, 56, true)};
  // SendInput returns how many keystrokes it queued; none are delivered until the loop takes them.
  ASSERT_EQ(SendInput(inputs), inputs.size());
  EXPECT_TRUE(gLog.empty()) << "keystrokes wait for the message loop";
  pump();
  // 'S' is translated with Shift down and 'p' without it. While Alt is down, key-downs arrive as
  // syskey and yield no character. Key-ups are absent because recordingProc ignores them.
  EXPECT_THAT(gLog, ElementsAre("key 16 -> Edit extra 77", "key 83 -> Edit extra 77", "char S -> Edit",
                                "key 80 -> Edit extra 77", "char p -> Edit", "syskey 18 -> Edit extra 77",
                                "syskey 77 -> Edit extra 77"));
  // After the final Alt key-up, the high bit is clear and the state reads 0.
  EXPECT_EQ(GetKeyState(VK_MENU), 0);
}

TEST_F(WindowSystemTest, AltF4ClosesTheTopWindowAndTheFocusGoesBack) {
  HWND main = CreateWindowEx(0, "Recorder", "Main", WS_VISIBLE, 0, 0, 1, 1, 0, 0);
  HWND list = CreateWindowEx(0, "Recorder", "List", WS_CHILD, 0, 0, 1, 1, main, 1);
  SetFocus(list);
  // Both dialogs are visible and owned by another window (Sheet by main, Source by Sheet), so each
  // one is activated when created.
  HWND sheet = CreateWindowEx(0, "#32770", "Sheet", WS_VISIBLE, 0, 0, 1, 1, main, 0);
  HWND source = CreateWindowEx(0, "#32770", "Source", WS_VISIBLE, 0, 0, 1, 1, sheet, 0);
  HWND edit = CreateWindowEx(0, "Edit", "raw", WS_CHILD, 0, 0, 1, 1, source, 1);
  SetFocus(edit);
  std::vector<INPUT> altF4;
  for (int round = 0; round < 2; ++round) {
    // Each round is Alt down, F4 down, F4 up, Alt up, all sent to the focused edit control.
    for (auto [vk, up] : {std::pair{VK_MENU, false}, {VK_F4, false}, {VK_F4, true}, {VK_MENU, true}}) {
      INPUT in;
      in.ki.wVk = static_cast<std::uint16_t>(vk);
      in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
      altF4.push_back(in);
    }
  }
  SendInput(altF4);
  pump();
  EXPECT_FALSE(IsWindow(source));
  EXPECT_FALSE(IsWindow(sheet));
  // The first Alt+F4 closes Source and the second closes Sheet. Activation returns to main, and
  // the focus goes back to the list, the child that had it last.
  EXPECT_EQ(GetActiveWindow(), main);
  EXPECT_EQ(GetFocus(), list);
}

TEST_F(WindowSystemTest, PropertiesAndHandlesOfOtherProcesses) {
  HWND h = CreateWindowEx(0, "Recorder", "w", 0, 0, 0, 1, 1, 0, 0);
  EXPECT_TRUE(SetProp(h, "Name", 42));
  // Property names compare case-insensitively: set as "Name", read as "NAME", removed as "name".
  EXPECT_EQ(GetProp(h, "NAME"), 42);
  EXPECT_EQ(RemoveProp(h, "name"), 42);
  EXPECT_EQ(GetProp(h, "Name"), 0);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  EXPECT_EQ(pid, GetCurrentProcessId());

  // A handle of another live process (our parent's) is a window we cannot
  // touch; one of a process that does not exist is none.
  HWND foreign = (HWND{static_cast<DWORD>(::getppid())} << 32) | 1;
  EXPECT_TRUE(IsWindow(foreign));
  GetWindowThreadProcessId(foreign, &pid);
  EXPECT_EQ(pid, static_cast<DWORD>(::getppid()));
  // A foreign window cannot be changed: the call returns 0 and replaces nothing.
  EXPECT_EQ(SetWindowLongPtr(foreign, GWLP_WNDPROC, fromWndProc(baseProc)), 0);
  EXPECT_FALSE(IsWindow((HWND{0x3FFFFF} << 32) | 1));
  DestroyWindow(h);
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowSystemTest, ToolbarClicksAndListSelectionsNotifyTheParent) {
  HWND frame = CreateWindowEx(0, "Recorder", "Frame", WS_VISIBLE, 0, 0, 1, 1, 0, 0);
  HWND bar = CreateWindowEx(0, TOOLBARCLASSNAME, "", WS_CHILD | TBSTYLE_LIST, 0, 0, 0, 0, frame, 104);
  gLog.clear();
  SendMessage(bar, TB_BUTTONSTRUCTSIZE, 20, 0);
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 4, 0);
  EXPECT_EQ(ImageList_AddIcon(images, CreateIconFromImage("png", 16, 16)), 0);
  SendMessage(bar, TB_SETIMAGELIST, 0, static_cast<LPARAM>(images));
  // A list of strings, each ending in a zero and the whole ending in one more; TB_ADDSTRINGA
  // answers the index of the first string added, here 0.
  const char strings[] = "One\0Two\0";
  EXPECT_EQ(SendMessage(bar, TB_ADDSTRINGA, 0, reinterpret_cast<LPARAM>(strings)), 0);
  TBBUTTON buttons[2];
  buttons[0].idCommand = 1;
  buttons[0].iString = 0;
  buttons[1].idCommand = 2;
  buttons[1].iString = 1;
  SendMessage(bar, TB_ADDBUTTONSA, 2, reinterpret_cast<LPARAM>(buttons));
  // A click on a disabled button returns false and sends no WM_COMMAND, so the log only gets
  // "command 1" from the second click.
  EXPECT_FALSE(Toolbar_ClickButton(bar, 1)) << "buttons start disabled";
  SendMessage(bar, TB_ENABLEBUTTON, 1, 1);
  char text[16];
  // TB_GETBUTTONTEXTA returns the text length, 3 for "One", and copies the text with its
  // terminating zero.
  EXPECT_EQ(SendMessage(bar, TB_GETBUTTONTEXTA, 1, reinterpret_cast<LPARAM>(text)), 3);
  EXPECT_STREQ(text, "One");
  EXPECT_TRUE(Toolbar_ClickButton(bar, 1));

  HWND list = CreateWindowEx(0, WC_LISTVIEW, "Messages", WS_CHILD, 0, 0, 1, 1, frame, 5);
  for (int i = 0; i < 3; ++i) ListView_InsertItem(list, i, "m" + std::to_string(i), i);
  ListView_SetItemState(list, 2, LVIS_SELECTED, LVIS_SELECTED);
  ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(ListView_GetSelectedCount(list), 2);
  // Starting from -1, selected items come back in index order (0, then 2), not in the order they
  // were selected, and -1 marks the end.
  EXPECT_EQ(ListView_GetNextItem(list, -1, LVNI_SELECTED), 0);
  EXPECT_EQ(ListView_GetNextItem(list, 0, LVNI_SELECTED), 2);
  EXPECT_EQ(ListView_GetNextItem(list, 2, LVNI_SELECTED), -1);
  // Index -1 applies the state change to every item, clearing the whole selection at once.
  ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
  EXPECT_EQ(ListView_GetSelectedCount(list), 0);
  // "command 1" is the toolbar click, the two "notify -101" are the two selections, and the single
  // "notify -115" is the clear of all items.
  EXPECT_THAT(gLog, ElementsAre("command 1", "notify -101", "notify -101", "notify -115"));
}

TEST_F(WindowSystemTest, TreeSearchFindsAnyItemDepthFirstIgnoringCase) {
  HWND frame = CreateWindowEx(0, "Recorder", "Frame", 0, 0, 0, 1, 1, 0, 0);
  HWND tree = CreateWindowEx(0, WC_TREEVIEW, "Folder List", WS_CHILD, 0, 0, 1, 1, frame, 1);
  EXPECT_EQ(TreeView_Search(tree, 0, "Spam"), 0u) << "an empty tree has no root";
  // Four hundred folders in three levels, and one deep, long-named item.
  HTREEITEM local = TreeView_InsertItem(tree, 0, "Local Folders");
  HTREEITEM last = 0;
  for (int i = 0; i < 20; ++i) {
    HTREEITEM group = TreeView_InsertItem(tree, local, "Group " + std::to_string(i));
    // 1 root plus 20 groups plus 380 folders, with SPAM, news and the long name added, gives 404
    // items. Afterwards, last is "Folder 19.18", the final folder of the final group.
    for (int j = 0; j < 19; ++j) last = TreeView_InsertItem(tree, group, "Folder " + std::to_string(i) + "." + std::to_string(j));
  }
  // A child of the final folder, so it is the deepest and last item found depth-first.
  HTREEITEM spam = TreeView_InsertItem(tree, last, "SPAM");
  HTREEITEM news = TreeView_InsertItem(tree, 0, "news.example");
  HTREEITEM longName = TreeView_InsertItem(tree, news, std::string(60, 'x'));
  ASSERT_GE(TreeView_GetCount(tree), 400);

  struct Case {
    const char* name;
    HTREEITEM start;
    std::string wanted;
    HTREEITEM found;
  } cases[] = {
      {"deepest item, other case", 0, "spam", spam},
      {"a later root", 0, "NEWS.EXAMPLE", news},
      {"from an item: its subtree and later siblings", local, "Folder 19.18", last},
      {"not before the start", news, "Local Folders", 0},
      {"a long name whole", 0, std::string(60, 'x'), longName},
      {"never a prefix of it", 0, std::string(49, 'x'), 0},
      {"missing", 0, "Junk", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A start of 0 searches from the first root. Names match whole and ignore case, so 49 'x'
    // never matches the 60-'x' item.
    EXPECT_EQ(TreeView_Search(tree, c.start, c.wanted), c.found);
  }
  TreeView_SetItemState(tree, local, TVIS_EXPANDED, TVIS_EXPANDED);
  EXPECT_EQ(TreeView_GetItemState(tree, local, TVIS_EXPANDED), TVIS_EXPANDED);
  EXPECT_TRUE(TreeView_SelectItem(tree, spam));
  EXPECT_EQ(TreeView_GetSelection(tree), spam);
}

TEST_F(WindowSystemTest, HiddenDialogRewritesItsPosition) {
  // The shape of a subclass that keeps a window off-screen: it rewrites
  // every position change and clears the no-move flag.
  static WNDPROC previous = nullptr;
  struct Sub {
    static LRESULT proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
      if (msg == WM_WINDOWPOSCHANGING) {
        auto* pos = reinterpret_cast<WINDOWPOS*>(l);
        pos->x = pos->y = -10000;
        pos->flags &= ~SWP_NOMOVE;
      }
      return CallWindowProc(previous, h, msg, w, l);
    }
  };
  HWND dialog = CreateWindowEx(0, "#32770", "Properties", 0, 10, 10, 100, 100, 0, 0);
  previous = toWndProc(SetWindowLongPtr(dialog, GWLP_WNDPROC, fromWndProc(Sub::proc)));
  // The subclass clears SWP_NOMOVE and rewrites x and y, so the dialog moves to -10000 despite
  // both flags. SWP_NOSIZE stays set, so the width remains 100.
  SetWindowPos(dialog, 0, 50, 50, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  RECT r;
  ASSERT_TRUE(GetWindowRect(dialog, &r));
  EXPECT_EQ(r.left, -10000);
  EXPECT_EQ(r.top, -10000);
  EXPECT_EQ(r.right - r.left, 100);
}

}  // namespace
}  // namespace ostrella::win
