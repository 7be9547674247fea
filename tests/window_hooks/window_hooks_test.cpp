// A global CBT hook crosses processes: installed in one, loaded and run in
// another for its own windows, and unloaded there (its unload export called)
// when it is removed or its installer ends.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/shared_section.h"
#include "platform/window_system.h"
#include "tests/support/test_env.h"

namespace ostrella::win {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLibrary = std::string(OSTRELLA_BIN_DIR) + "/libtest_cbt_hook.so";
const std::string kPeer = std::string(OSTRELLA_BIN_DIR) + "/window_peer";

// Members initialise in order: dir_ comes first, so log_ and both variables name paths inside it,
// and on destruction the variables are restored before the folder is removed. TEST_HOOK_LOG tells
// the hook library where to append.
class GlobalHookTest : public ::testing::Test {
 protected:
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Builds the prefix the hook library writes: pid 4242 and "unload\n" give "4242 unload\n".
  std::string lineOf(pid_t pid, const std::string& rest) const { return std::to_string(pid) + " " + rest; }

  testing::TempDir dir_;
  std::string log_ = (dir_.path() / "hook.log").string();
  testing::ScopedEnv runtime_{"OSTRELLA_RUNTIME_DIR", (dir_.path() / "run").string()};
  testing::ScopedEnv hookLog_{"TEST_HOOK_LOG", log_};
};

TEST_F(GlobalHookTest, RunsInAnotherProcessAndIsUnloadedThereWhenRemoved) {
  void* dl = ::dlopen(kLibrary.c_str(), RTLD_NOW);
  ASSERT_NE(dl, nullptr) << ::dlerror();
  auto proc = reinterpret_cast<HOOKPROC>(::dlsym(dl, "TestCbtProc"));
  // Thread 0 makes the hook global; the handle goes into the shared section so the procedure
  // running in the peer can pass events on through CallNextHookEx.
  HHOOK hook = SetWindowsHookEx(WH_CBT, proc, 0);
  ASSERT_NE(hook, 0u);
  (*sharedValue("TestHook"))->store(hook);

  testing::ChildProcess peer({kPeer, "windows"});
  // The peer prints this only after its windows exist, with one hook library loaded, so the log
  // already holds their events.
  EXPECT_EQ(peer.readLine(), "created 1");
  std::string seen = log();
  EXPECT_THAT(seen, HasSubstr(lineOf(peer.pid(), std::to_string(HCBT_CREATEWND) + " Outlook Express Browser Class|Main\n")));
  EXPECT_THAT(seen, HasSubstr(lineOf(peer.pid(), std::to_string(HCBT_ACTIVATE) + " Outlook Express Browser Class|Main\n")));
  EXPECT_THAT(seen, HasSubstr(lineOf(peer.pid(), std::to_string(HCBT_SETFOCUS) + " Pane|Child\n")));
  EXPECT_THAT(seen, Not(HasSubstr(lineOf(peer.pid(), "unload"))));

  ASSERT_TRUE(UnhookWindowsHookEx(hook));
  // Removing the hook lets the peer's message loop find no library loaded, so it prints "unloaded"
  // and exits with 0.
  EXPECT_EQ(peer.readLine(), "unloaded");
  EXPECT_THAT(log(), HasSubstr(lineOf(peer.pid(), "unload\n")));
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(GlobalHookTest, GoesWithItsInstaller) {
  testing::ChildProcess installer({kPeer, "install", kLibrary, "TestCbtProc"});
  ASSERT_EQ(installer.readLine(), "installed");
  testing::ChildProcess peer({kPeer, "windows"});
  EXPECT_EQ(peer.readLine(), "created 1");
  EXPECT_THAT(log(), HasSubstr(lineOf(peer.pid(), std::to_string(HCBT_SETFOCUS) + " Pane|Child\n")));

  // SIGKILL gives the installer no chance to unhook, so the unload seen next follows from its
  // ending alone.
  installer.kill(SIGKILL);
  EXPECT_EQ(peer.readLine(), "unloaded");
  EXPECT_THAT(log(), HasSubstr(lineOf(peer.pid(), "unload\n")));

  // A later process finds no hook and removes nothing it should not.
  testing::ChildProcess later({kPeer, "windows"});
  // With no library loaded, the peer's loop ends at once and it prints "unloaded" without the hook
  // having run.
  EXPECT_EQ(later.readLine(), "created 0");
  EXPECT_EQ(later.readLine(), "unloaded");
}

TEST_F(GlobalHookTest, NeedsAnExportedProcedureOfALibrary) {
  // A capture-less lambda converts to HOOKPROC; as a procedure of this process it is refused for a
  // global hook but accepted for this thread's own.
  auto local = [](int code, WPARAM w, LPARAM l) -> LRESULT { return CallNextHookEx(0, code, w, l); };
  EXPECT_EQ(SetWindowsHookEx(WH_CBT, local, 0), 0u);
  EXPECT_NE(SetWindowsHookEx(WH_CBT, local, GetCurrentThreadId()), 0u) << "a thread's own hook needs no library";
}

}  // namespace
}  // namespace ostrella::win
