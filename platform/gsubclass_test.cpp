// Tests for GSubclass: its errors, the response modes, the window properties
// it keeps, and the faults of clients and windows that go while subclassed.
#include "platform/gsubclass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrella::win {
namespace {

constexpr std::string_view kClass = "GSubclassTestWindow";
constexpr UINT kMsg = WM_USER + 7;
constexpr UINT kOther = WM_USER + 8;
constexpr LRESULT kOriginalAnswer = 100;

// Who handled the messages at or above WM_USER, in order.
std::vector<std::string> gCalls;

LRESULT originalProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WM_USER) {
    gCalls.push_back("original");
    return kOriginalAnswer;
  }
  return DefWindowProc(h, msg, wParam, lParam);
}

class Client : public ISubclass {
 public:
  Client(std::string name, EMsgResponse mode, LRESULT answer = 7) : name_(std::move(name)), mode_(mode), answer_(answer) {}

  LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    gCalls.push_back(name_);
    seen.push_back(msg);
    currentSeen = GSubclass::CurrentMessage();
    if (onMessage) onMessage(hwnd, msg, wParam, lParam);
    return answer_;
  }
  EMsgResponse MsgResponse() const override { return mode_; }

  std::vector<UINT> seen;
  UINT currentSeen = WM_NULL;
  std::function<void(HWND, UINT, WPARAM, LPARAM)> onMessage;

 private:
  std::string name_;
  EMsgResponse mode_;
  LRESULT answer_;
};

std::string exeName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// The property names, spelled out as the other side of the contract.
std::string H(HWND h) { return std::to_string(h); }

class GSubclassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::resetForTests();
    RegisterClass(kClass, &originalProc);
    gCalls.clear();
  }
  void TearDown() override {
    internal::useSubclassInstaller(nullptr);
    internal::resetForTests();
  }

  static HWND makeWindow() { return CreateWindowEx(0, kClass, "w", 0, 0, 0, 10, 10, 0, 0); }
  static WNDPROC procOf(HWND h) { return toWndProc(GetWindowLongPtr(h, GWLP_WNDPROC)); }

  // Asserts the window carries no property of GSubclass for `msgs`.
  static void expectNoSubclassProperties(HWND h, std::initializer_list<UINT> msgs) {
    EXPECT_EQ(GetProp(h, H(h)), 0);
    EXPECT_EQ(GetProp(h, H(h) + "C"), 0);
    for (UINT m : msgs) {
      SCOPED_TRACE(m);
      EXPECT_EQ(GetProp(h, H(h) + "#" + std::to_string(m) + "C"), 0);
      for (int n = 1; n <= 3; ++n) EXPECT_EQ(GetProp(h, H(h) + "#" + std::to_string(m) + "#" + std::to_string(n)), 0);
    }
  }

  GSubclass subclass;
};

LONG_PTR refuseWindowProcedure(HWND, int, LONG_PTR) { return 0; }

TEST_F(GSubclassTest, TheFourErrorsAsATable) {
  ASSERT_EQ(vbObjectError, static_cast<std::int32_t>(0x80040000u));
  Client client("client", emrConsume);
  struct Case {
    const char* name;
    std::function<HWND()> window;  // prepares the failing call
    std::int32_t code;
    const char* description;
  } cases[] = {
      {"installation refused", [] { internal::useSubclassInstaller(&refuseWindowProcedure); return makeWindow(); },
       13081, "Can't subclass window"},
      {"same client twice",
       [&] {
         HWND h = makeWindow();
         EXPECT_TRUE(subclass.AttachMessage(&client, h, kMsg).ok());
         return h;
       },
       13082, "Message already handled by another class"},
      {"no window", [] { return HWND{0}; }, 13083, "Invalid window"},
      {"destroyed window",
       [] {
         HWND h = makeWindow();
         DestroyWindow(h);
         return h;
       },
       13083, "Invalid window"},
      {"window of another process", [] { return (HWND{static_cast<DWORD>(::getppid())} << 32) | 1; },
       13084, "Can't modify external window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HWND h = c.window();
    WNDPROC before = procOf(h);
    HANDLE attachmentsBefore = GetProp(h, H(h) + "C");

    auto status = subclass.AttachMessage(&client, h, kMsg);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().number, vbObjectError + c.code);
    EXPECT_EQ(status.error().code(), c.code);
    EXPECT_EQ(status.error().description, c.description);
    EXPECT_EQ(status.error().source, exeName() + ".WindowProc");
    // A refused attachment changes nothing.
    EXPECT_EQ(procOf(h), before);
    EXPECT_EQ(GetProp(h, H(h) + "C"), attachmentsBefore);
    TearDown();
  }
}

TEST_F(GSubclassTest, TheThreeResponseModesAsATable) {
  struct Case {
    EMsgResponse mode;
    std::vector<std::string> calls;
  } cases[] = {
      {emrConsume, {"client"}},
      {emrPostProcess, {"client", "original"}},
      {emrPreprocess, {"original", "client"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HWND h = makeWindow();
    Client client("client", c.mode, 7);
    ASSERT_TRUE(subclass.AttachMessage(&client, h, kMsg).ok());
    gCalls.clear();
    EXPECT_EQ(SendMessage(h, kMsg, 1, 2), 7);  // the client's answer, whatever the mode
    EXPECT_EQ(gCalls, c.calls);

    // A message without clients goes straight to the previous procedure.
    gCalls.clear();
    EXPECT_EQ(SendMessage(h, kOther, 1, 2), kOriginalAnswer);
    EXPECT_EQ(gCalls, std::vector<std::string>{"original"});
    EXPECT_TRUE(subclass.DetachMessage(&client, h, kMsg));
  }
}

TEST_F(GSubclassTest, AttachKeepsThePropertiesAndDetachRestoresTheProcedureAndRemovesThem) {
  HWND h = makeWindow();
  Client a("a", emrConsume), b("b", emrConsume);
  ASSERT_TRUE(subclass.AttachMessage(&a, h, kMsg).ok());
  ASSERT_TRUE(subclass.AttachMessage(&b, h, kMsg).ok());
  ASSERT_TRUE(subclass.AttachMessage(&b, h, kOther).ok());
  EXPECT_NE(procOf(h), &originalProc);

  const std::string m = "#" + std::to_string(kMsg), o = "#" + std::to_string(kOther);
  EXPECT_EQ(toWndProc(GetProp(h, H(h))), &originalProc);
  EXPECT_EQ(GetProp(h, H(h) + "C"), 3);
  EXPECT_EQ(GetProp(h, H(h) + m + "C"), 2);
  EXPECT_EQ(GetProp(h, H(h) + m + "#1"), reinterpret_cast<HANDLE>(static_cast<ISubclass*>(&a)));
  EXPECT_EQ(GetProp(h, H(h) + m + "#2"), reinterpret_cast<HANDLE>(static_cast<ISubclass*>(&b)));
  EXPECT_EQ(GetProp(h, H(h) + o + "C"), 1);
  EXPECT_EQ(GetProp(h, H(h) + o + "#1"), reinterpret_cast<HANDLE>(static_cast<ISubclass*>(&b)));

  // Detaching the first client moves the second up.
  EXPECT_TRUE(subclass.DetachMessage(&a, h, kMsg));
  EXPECT_EQ(GetProp(h, H(h) + "C"), 2);
  EXPECT_EQ(GetProp(h, H(h) + m + "C"), 1);
  EXPECT_EQ(GetProp(h, H(h) + m + "#1"), reinterpret_cast<HANDLE>(static_cast<ISubclass*>(&b)));
  EXPECT_EQ(GetProp(h, H(h) + m + "#2"), 0);
  // Never attached (this client, this message): a quiet no.
  EXPECT_FALSE(subclass.DetachMessage(&a, h, kMsg));
  EXPECT_FALSE(subclass.DetachMessage(&a, h, kOther));
  EXPECT_EQ(GetProp(h, H(h) + "C"), 2);

  EXPECT_TRUE(subclass.DetachMessage(&b, h, kMsg));
  EXPECT_NE(procOf(h), &originalProc);
  EXPECT_TRUE(subclass.DetachMessage(&b, h, kOther));
  EXPECT_EQ(procOf(h), &originalProc);
  expectNoSubclassProperties(h, {kMsg, kOther});

  gCalls.clear();
  EXPECT_EQ(SendMessage(h, kMsg, 0, 0), kOriginalAnswer);
  EXPECT_EQ(gCalls, std::vector<std::string>{"original"});
  EXPECT_TRUE(a.seen.empty());
}

TEST_F(GSubclassTest, TwoWindowsAreSubclassedApart) {
  HWND one = makeWindow(), two = makeWindow();
  Client a("a", emrConsume, 1), b("b", emrConsume, 2);
  ASSERT_TRUE(subclass.AttachMessage(&a, one, kMsg).ok());
  ASSERT_TRUE(GSubclass().AttachMessage(&b, two, kMsg).ok());  // another object, same dispatcher
  // The same client on another window is no duplicate.
  ASSERT_TRUE(subclass.AttachMessage(&a, two, kOther).ok());

  EXPECT_EQ(SendMessage(one, kMsg, 0, 0), 1);
  EXPECT_EQ(SendMessage(two, kMsg, 0, 0), 2);
  EXPECT_EQ(SendMessage(two, kOther, 0, 0), 1);
  EXPECT_EQ(a.seen, (std::vector<UINT>{kMsg, kOther}));
  EXPECT_EQ(b.seen, std::vector<UINT>{kMsg});

  EXPECT_TRUE(subclass.DetachMessage(&a, one, kMsg));
  EXPECT_EQ(procOf(one), &originalProc);
  EXPECT_NE(procOf(two), &originalProc);
  EXPECT_EQ(GetProp(two, H(two) + "C"), 2);
  EXPECT_EQ(SendMessage(two, kMsg, 0, 0), 2);
}

TEST_F(GSubclassTest, SeveralClientsOfAMessageAllRunAndThePreviousProcedureRunsOnce) {
  HWND h = makeWindow();
  Client first("first", emrPostProcess, 1), second("second", emrPreprocess, 2), third("third", emrPostProcess, 3);
  for (Client* c : {&first, &second, &third}) ASSERT_TRUE(subclass.AttachMessage(c, h, kMsg).ok());
  EXPECT_EQ(SendMessage(h, kMsg, 0, 0), 3);  // the last client's answer
  EXPECT_EQ(gCalls, (std::vector<std::string>{"first", "original", "second", "third"}));
}

TEST_F(GSubclassTest, ClientsDetachedDuringADispatchAreNotCalledAfterwards) {
  HWND h = makeWindow();
  auto first = std::make_unique<Client>("first", emrConsume);
  auto second = std::make_unique<Client>("second", emrConsume);
  first->onMessage = [&](HWND hwnd, UINT msg, WPARAM, LPARAM) {
    // Detaches and frees the next client, then detaches itself: the last
    // attachment goes while its message is being dispatched.
    EXPECT_TRUE(subclass.DetachMessage(second.get(), hwnd, msg));
    second.reset();
    EXPECT_TRUE(subclass.DetachMessage(first.get(), hwnd, msg));
  };
  ASSERT_TRUE(subclass.AttachMessage(first.get(), h, kMsg).ok());
  ASSERT_TRUE(subclass.AttachMessage(second.get(), h, kMsg).ok());

  EXPECT_EQ(SendMessage(h, kMsg, 0, 0), 7);
  EXPECT_EQ(gCalls, std::vector<std::string>{"first"});
  EXPECT_EQ(procOf(h), &originalProc);
  expectNoSubclassProperties(h, {kMsg});
}

TEST_F(GSubclassTest, ADestroyedWindowTakesItsSubclassingAlong) {
  HWND h = makeWindow();
  auto client = std::make_unique<Client>("client", emrPostProcess);
  ASSERT_TRUE(subclass.AttachMessage(client.get(), h, kMsg).ok());
  ASSERT_TRUE(subclass.AttachMessage(client.get(), h, WM_DESTROY).ok());
  ASSERT_TRUE(subclass.AttachMessage(client.get(), h, WM_NCDESTROY).ok());

  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_EQ(client->seen, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
  // The window and its attachments are gone: detaching is a quiet no, and
  // the client may go without a dangling pointer anywhere.
  EXPECT_FALSE(subclass.DetachMessage(client.get(), h, kMsg));
  client.reset();
  HWND next = makeWindow();
  Client other("other", emrConsume);
  ASSERT_TRUE(subclass.AttachMessage(&other, next, kMsg).ok());
  EXPECT_EQ(SendMessage(next, kMsg, 0, 0), 7);
}

// A second subclasser that hooks in after GSubclass, as other code would.
WNDPROC gLaterPrevious = nullptr;
std::function<void(HWND)> gLaterOnNcDestroy;
LRESULT laterProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WM_USER) gCalls.push_back("later");
  LRESULT r = CallWindowProc(gLaterPrevious, h, msg, wParam, lParam);
  if (msg == WM_NCDESTROY && gLaterOnNcDestroy) gLaterOnNcDestroy(h);
  return r;
}

TEST_F(GSubclassTest, ALaterSubclasserKeepsItsPlaceInTheChain) {
  HWND h = makeWindow();
  Client client("client", emrPostProcess);
  ASSERT_TRUE(subclass.AttachMessage(&client, h, kMsg).ok());
  WNDPROC dispatcher = procOf(h);
  gLaterPrevious = toWndProc(SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(&laterProc)));
  ASSERT_EQ(gLaterPrevious, dispatcher);

  // The last detachment must not put the original procedure back over the
  // later subclasser: the dispatcher stays in its chain and passes on.
  EXPECT_TRUE(subclass.DetachMessage(&client, h, kMsg));
  EXPECT_EQ(procOf(h), &laterProc);
  gCalls.clear();
  EXPECT_EQ(SendMessage(h, kMsg, 0, 0), kOriginalAnswer);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"later", "original"}));

  // Attaching again meanwhile reuses the dispatcher in the chain (installing
  // it twice would make it its own previous procedure).
  ASSERT_TRUE(subclass.AttachMessage(&client, h, kMsg).ok());
  gCalls.clear();
  EXPECT_EQ(SendMessage(h, kMsg, 0, 0), 7);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"later", "client", "original"}));
  EXPECT_TRUE(subclass.DetachMessage(&client, h, kMsg));

  // When the later subclasser steps out, the dispatcher follows at the next
  // message.
  SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(gLaterPrevious));
  EXPECT_EQ(SendMessage(h, kMsg, 0, 0), kOriginalAnswer);
  EXPECT_EQ(procOf(h), &originalProc);
  expectNoSubclassProperties(h, {kMsg});
}

TEST_F(GSubclassTest, WindowDestroyedUnderALaterSubclasserLosesEveryProperty) {
  HWND h = makeWindow();
  Client client("client", emrConsume);
  ASSERT_TRUE(subclass.AttachMessage(&client, h, kMsg).ok());
  ASSERT_TRUE(subclass.AttachMessage(&client, h, kOther).ok());
  gLaterPrevious = toWndProc(SetWindowLongPtr(h, GWLP_WNDPROC, fromWndProc(&laterProc)));
  bool checked = false;
  gLaterOnNcDestroy = [&](HWND w) {
    // Seen from above once the dispatcher had WM_NCDESTROY: nothing of
    // GSubclass left, and the later subclasser still in place.
    expectNoSubclassProperties(w, {kMsg, kOther});
    EXPECT_EQ(procOf(w), &laterProc);
    checked = true;
  };
  ASSERT_TRUE(DestroyWindow(h));
  gLaterOnNcDestroy = nullptr;
  EXPECT_TRUE(checked);
}

TEST_F(GSubclassTest, CurrentMessageAndTheOldProcedure) {
  HWND h = makeWindow();
  Client client("client", emrConsume);
  LRESULT old = 0;
  client.onMessage = [&](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    old = GSubclass::CallOldWindowProc(hwnd, msg, wParam, lParam);
  };
  EXPECT_EQ(GSubclass::CurrentMessage(), WM_NULL);
  ASSERT_TRUE(subclass.AttachMessage(&client, h, kMsg).ok());
  EXPECT_EQ(SendMessage(h, kMsg, 0, 0), 7);
  EXPECT_EQ(client.currentSeen, kMsg);
  EXPECT_EQ(old, kOriginalAnswer);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"client", "original"}));
  EXPECT_EQ(GSubclass::CurrentMessage(), WM_NULL);

  // Not subclassed: the window's own procedure.
  EXPECT_TRUE(subclass.DetachMessage(&client, h, kMsg));
  EXPECT_EQ(GSubclass::CallOldWindowProc(h, kMsg, 0, 0), kOriginalAnswer);
}

}  // namespace
}  // namespace ostrella::win
