// Named auto-reset events within one process: names, auto-reset, access,
// lifetime by handle, and files left by a holder that died. Between
// processes: tests/desktop.
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/test_env.h"

namespace ostrella {

// Wait results by name in failure messages.
void PrintTo(NamedEvent::WaitResult r, std::ostream* os) {
  static const char* const names[] = {"kSignalled", "kTimedOut", "kFailed"};
  *os << names[static_cast<int>(r)];
}

namespace {

using namespace std::chrono_literals;
using WaitResult = NamedEvent::WaitResult;
using Access = NamedEvent::Access;

class NamedEventTest : public ::testing::Test {
 protected:
  std::filesystem::path eventFile(const std::string& name) const { return dir_ / "events" / (name + ".event"); }

  testing::TempDir dir_;
  testing::ScopedEnv runtime_{"OSTRELLA_RUNTIME_DIR", dir_.path().string()};
};

std::unique_ptr<NamedEvent> created(std::string_view name) {
  auto e = NamedEvent::create(name);
  EXPECT_TRUE(e.ok()) << (e ? "" : e.error().message);
  return e ? std::move(*e) : nullptr;
}

TEST_F(NamedEventTest, RejectsNamesThatAreEmptyTooLongOrLeaveTheFolder) {
  const struct {
    std::string name;
  } cases[] = {
      {""}, {"a/b"}, {"../escape"}, {"/etc/passwd"}, {std::string(kMaxEventNameBytes + 1, 'x')}, {std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NamedEvent::create(c.name);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().code, Error::Code::kInvalidArgument);
    auto opened = NamedEvent::open(c.name, Access::kFull);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, Error::Code::kInvalidArgument);
  }
  // The longest name and names that only look like paths stay inside the folder.
  for (const std::string& name : {std::string(kMaxEventNameBytes, 'x'), std::string(".."), std::string("lock")}) {
    SCOPED_TRACE(name);
    auto e = created(name);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(std::filesystem::exists(eventFile(name)));
  }
}

TEST_F(NamedEventTest, AutoResetOneSetIsOneSignal) {
  auto creator = created("Ev");
  ASSERT_NE(creator, nullptr);
  auto other = NamedEvent::open("Ev", Access::kFull);
  ASSERT_TRUE(other.ok());

  EXPECT_EQ(creator->wait(0ms), WaitResult::kTimedOut) << "created not signalled";
  EXPECT_EQ(creator->wait(20ms), WaitResult::kTimedOut);
  // Two sets with nobody waiting: one signal, taken by whichever handle waits first.
  creator->set();
  creator->set();
  EXPECT_EQ((*other)->wait(0ms), WaitResult::kSignalled);
  EXPECT_EQ(creator->wait(0ms), WaitResult::kTimedOut);
  EXPECT_EQ((*other)->wait(0ms), WaitResult::kTimedOut);
  creator->set();
  EXPECT_EQ((*other)->wait(NamedEvent::kInfinite), WaitResult::kSignalled);
}

TEST_F(NamedEventTest, EachSetReleasesOneBlockedWaiter) {
  auto creator = created("Ev");
  ASSERT_NE(creator, nullptr);
  std::atomic<int> released = 0;
  auto waiter = [&] {
    if (creator->wait(10s) == WaitResult::kSignalled) ++released;
  };
  std::thread first(waiter);
  std::thread second(waiter);
  creator->set();
  EXPECT_TRUE(testing::eventually([&] { return released == 1; }));
  // The signal went to one waiter; the other still waits and none is left over.
  EXPECT_EQ(creator->wait(0ms), WaitResult::kTimedOut);
  EXPECT_EQ(released, 1);
  creator->set();
  EXPECT_TRUE(testing::eventually([&] { return released == 2; }));
  first.join();
  second.join();
}

TEST_F(NamedEventTest, CreatingALiveNameOpensIt) {
  auto first = created("Ev");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->openedExisting());
  first->set();
  auto second = created("Ev");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->openedExisting());
  EXPECT_EQ(second->wait(0ms), WaitResult::kSignalled) << "the same event, signal kept";
}

TEST_F(NamedEventTest, ModifyAccessSetsButCannotWait) {
  auto creator = created("Ev");
  ASSERT_NE(creator, nullptr);
  auto modify = NamedEvent::open("Ev", Access::kModify);
  ASSERT_TRUE(modify.ok());
  (*modify)->set();
  EXPECT_EQ((*modify)->wait(0ms), WaitResult::kFailed);
  EXPECT_EQ(creator->wait(0ms), WaitResult::kSignalled);
}

TEST_F(NamedEventTest, EventLivesWhileAnyHandleDoesAndEndsWithTheLast) {
  auto creator = created("Ev");
  ASSERT_NE(creator, nullptr);
  auto opened = NamedEvent::open("Ev", Access::kModify);
  ASSERT_TRUE(opened.ok());
  creator.reset();
  ASSERT_TRUE(NamedEvent::open("Ev", Access::kFull).ok()) << "still held by the opened handle";
  opened->reset();

  auto gone = NamedEvent::open("Ev", Access::kModify);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, Error::Code::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(eventFile("Ev"))) << "the last handle removes the file";
  auto never = NamedEvent::open("Never", Access::kFull);
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().code, Error::Code::kNotFound);
}

TEST_F(NamedEventTest, HandlesComingAndGoingAtOnceNeverLoseALiveEvent) {
  // A last handle closing while another thread creates the same name: the
  // closer must never remove the file the creator has just taken.
  std::atomic<int> failures = 0;
  auto churn = [&] {
    for (int i = 0; i < 300; ++i) {
      auto mine = NamedEvent::create("Ev");
      if (!mine) {
        ++failures;
        continue;
      }
      if (!NamedEvent::open("Ev", Access::kModify)) ++failures;  // held by `mine`, so it must open
    }
  };
  std::thread a(churn);
  std::thread b(churn);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(std::filesystem::exists(eventFile("Ev")));
}

TEST_F(NamedEventTest, FileOfADeadHolderIsNeverOpenedAndDoesNotCarryItsSignal) {
  // What a holder killed while its event was signalled leaves behind: the
  // file with its word set, and nobody holding it.
  auto leaveStale = [&](const std::string& name) {
    std::filesystem::create_directories(dir_ / "events");
    std::ofstream(eventFile(name), std::ios::binary).write("\1\0\0\0", 4);
  };
  leaveStale("Open");
  auto opened = NamedEvent::open("Open", Access::kFull);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code, Error::Code::kNotFound);

  leaveStale("Create");
  auto e = created("Create");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->openedExisting());
  EXPECT_EQ(e->wait(0ms), WaitResult::kTimedOut);

  // A creator that died before sizing its file leaves it empty.
  std::filesystem::create_directories(dir_ / "events");
  std::ofstream(eventFile("Empty")).close();
  auto fresh = created("Empty");
  ASSERT_NE(fresh, nullptr);
  fresh->set();
  EXPECT_EQ(fresh->wait(0ms), WaitResult::kSignalled);
}

TEST_F(NamedEventTest, FilesAreTheUsersOnly) {
  auto e = created("Ev");
  ASSERT_NE(e, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(eventFile("Ev").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ostrella

namespace ostrella {
namespace {

TEST_F(NamedEventTest, WaitAnyTakesTheFirstSignalledInOrderAndWakesForAnyOfThem) {
  auto a = created("A"), b = created("B"), c = created("C");
  ASSERT_TRUE(a && b && c);
  const std::array<NamedEvent*, 3> all{a.get(), b.get(), c.get()};
  EXPECT_EQ(NamedEvent::waitAny(all, 0ms), -1);

  c->set();
  a->set();
  EXPECT_EQ(NamedEvent::waitAny(all, 0ms), 0) << "the earlier one in the order first";
  EXPECT_EQ(NamedEvent::waitAny(all, 0ms), 2);
  EXPECT_EQ(NamedEvent::waitAny(all, 0ms), -1) << "each signal taken once";

  // A set from another handle (as from another process) of the last event
  // wakes a wait on all three long before its time-out.
  std::atomic<int> woke = -2;
  std::thread waiter([&] { woke = NamedEvent::waitAny(all, 60s); });
  auto other = NamedEvent::open("C", Access::kModify);
  ASSERT_TRUE(other);
  (*other)->set();
  EXPECT_TRUE(testing::eventually([&] { return woke == 2; }));
  waiter.join();

  auto setOnly = NamedEvent::open("B", Access::kModify);
  const std::array<NamedEvent*, 1> unwaitable{setOnly->get()};
  EXPECT_EQ(NamedEvent::waitAny(unwaitable, 0ms), -1);
}

}  // namespace
}  // namespace ostrella
