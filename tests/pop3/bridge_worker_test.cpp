// The bridge library's exports and its event worker: EnableAddin creates
// the worker's events and the global hook, DisableAddin ends the worker
// within a second and removes the hook, and enabling again starts a new
// worker.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "oe_bridge/event_channel.h"
#include "platform/named_event.h"
#include "platform/shared_section.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

using Export = int (*)();

constexpr std::string_view kEvents[] = {oe::kReportRequestEvent, oe::kSafeListRequestEvent, oe::kAcknowledgeEvent,
                                        oe::kMainEvent,          oe::kReportsEvent,          oe::kSpamFolderCreatedEvent};

// Whether all six events exist, or none.
bool allEvents(bool exist) {
  for (auto name : kEvents) {
    if (NamedEvent::open(name, NamedEvent::Access::kModify).ok() != exist) return false;
  }
  return true;
}

std::size_t hookRecords(const std::filesystem::path& runtime) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(runtime / "hooks")) {
    if (e.path().filename().string()[0] != '.') ++n;
  }
  return n;
}

TEST(BridgeWorkerTest, EnableStartsTheWorkerAndTheHookDisableEndsThemWithinASecond) {
  TempDir dir;
  IsolatedSettings settings(dir.path());
  ScopedEnv listen("OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(freeLoopbackPort()));
  void* library = ::dlopen((binDir() / "libOEBridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto enable = reinterpret_cast<Export>(::dlsym(library, "EnableAddin"));
  const auto disable = reinterpret_cast<Export>(::dlsym(library, "DisableAddin"));
  ASSERT_TRUE(enable && disable);
  const auto runtime = dir.path() / "run";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(enable(), 0);
    EXPECT_TRUE(eventually([] { return allEvents(true); }, std::chrono::seconds(5)));
    EXPECT_EQ(hookRecords(runtime), 1u);
    EXPECT_NE((*sharedValue(oe::kHookSection))->load(), 0u) << "the hook's handle for every process";

    EXPECT_EQ(disable(), 0);
    EXPECT_TRUE(eventually([] { return allEvents(false); }, std::chrono::seconds(1)));
    EXPECT_EQ(hookRecords(runtime), 0u);
  }
  ::dlclose(library);
}

}  // namespace
}  // namespace ostrella::testing
