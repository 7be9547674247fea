// Named events and the clipboard between two processes, as the mail
// program's side and the control panel's worker use them: a signal set in
// one process is taken by a wait in the other, each set is one signal, an
// event ends with the last process holding it (also when that process is
// killed), and the clipboard carries 8-bit text exactly and is held by one
// process at a time.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "platform/clipboard.h"
#include "platform/named_event.h"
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

class DesktopTest : public ::testing::Test {
 protected:
  static std::vector<std::string> peer(std::vector<std::string> args) {
    args.insert(args.begin(), (testing::binDir() / "desktop_peer").string());
    return args;
  }
  std::filesystem::path eventFile(const std::string& name) const { return dir_ / "events" / (name + ".event"); }

  testing::TempDir dir_;
  // The peer finds the same objects through the environment it inherits.
  testing::ScopedEnv runtime_{"OSTRELLA_RUNTIME_DIR", dir_.path().string()};
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string allByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::unique_ptr<NamedEvent> opened(std::string_view name, Access access) {
  auto e = NamedEvent::open(name, access);
  EXPECT_TRUE(e.ok()) << (e ? "" : e.error().message);
  return e ? std::move(*e) : nullptr;
}

// Ends a peer started with "event-create NAME" in order, through its quit event.
void quitPeer(testing::ChildProcess& p, const std::string& quitEvent) {
  auto quit = opened(quitEvent, Access::kModify);
  ASSERT_NE(quit, nullptr);
  quit->set();
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(DesktopTest, SignalSetBeforeTheWaitIsTakenOnceByTheOtherProcess) {
  testing::ChildProcess creator(peer({"event-create", "Ev", "set"}));
  ASSERT_EQ(creator.readLine(), "ready");
  auto ack = opened("Ev", Access::kFull);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->wait(10s), WaitResult::kSignalled);
  EXPECT_EQ(ack->wait(20ms), WaitResult::kTimedOut) << "auto-reset: the one set is taken";

  // Our handle keeps the event after its creator has gone, and ends it.
  quitPeer(creator, "Ev-quit");
  EXPECT_NE(opened("Ev", Access::kModify), nullptr);
  ack.reset();
  auto gone = NamedEvent::open("Ev", Access::kModify);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, Error::Code::kNotFound);
}

TEST_F(DesktopTest, OneSetReleasesOneWaitOfTheOtherProcess) {
  // The worker's polling: a wait that gets the signal, then one that times out.
  testing::ChildProcess worker(peer({"event-wait", "Req", "10000", "50"}));
  ASSERT_EQ(worker.readLine(), "ready");
  auto req = opened("Req", Access::kModify);
  ASSERT_NE(req, nullptr);
  req->set();
  EXPECT_EQ(worker.readLine(), "signalled");
  EXPECT_EQ(worker.readLine(), "timeout");
  EXPECT_EQ(worker.wait(), 0);
}

TEST_F(DesktopTest, SetsFromAnotherProcessBeforeAWaitAreOneSignal) {
  auto ev = NamedEvent::create("Ev");
  ASSERT_TRUE(ev.ok());
  for (int i = 0; i < 2; ++i) {
    const auto r = testing::runCommand(peer({"event-set", "Ev"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "set\n");
  }
  EXPECT_EQ((*ev)->wait(0ms), WaitResult::kSignalled);
  EXPECT_EQ((*ev)->wait(0ms), WaitResult::kTimedOut);
}

TEST_F(DesktopTest, EventEndsWithTheLastProcessHoldingItEvenWhenKilled) {
  enum class End { kNeverStarted, kExits, kKilled };
  const struct {
    const char* label;
    End end;
  } cases[] = {{"never created", End::kNeverStarted}, {"creator exits", End::kExits}, {"creator killed -9", End::kKilled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string("Ev-") + std::to_string(static_cast<int>(c.end));
    // The creator sets its event, so a file it leaves behind holds a signal.
    auto runCreator = [&](const std::string& event) {
      if (c.end == End::kNeverStarted) return;
      testing::ChildProcess creator(peer({"event-create", event, "set"}));
      ASSERT_EQ(creator.readLine(), "ready");
      if (c.end == End::kExits) {
        quitPeer(creator, event + "-quit");
        EXPECT_FALSE(std::filesystem::exists(eventFile(event))) << "an orderly end removes the file";
      } else {
        creator.kill(SIGKILL);
        EXPECT_EQ(creator.wait(), 128 + SIGKILL);
        EXPECT_TRUE(std::filesystem::exists(eventFile(event))) << "the stale file the test is about";
      }
    };

    // The mail program's side: opening fails, in another process and in this one.
    runCreator(name + "-open");
    const auto r = testing::runCommand(peer({"event-set", name + "-open"}));
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    auto open = NamedEvent::open(name + "-open", Access::kModify);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().code, Error::Code::kNotFound);

    // The worker's side: creating again gives a new event, not the dead one's signal.
    runCreator(name + "-create");
    auto fresh = NamedEvent::create(name + "-create");
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    EXPECT_FALSE((*fresh)->openedExisting());
    EXPECT_EQ((*fresh)->wait(0ms), WaitResult::kTimedOut);
  }
}

TEST_F(DesktopTest, ClipboardTextCrossesProcessesByteForByte) {
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"all byte values", allByteValues()},
      {"CR LF lines", "Received: from a\r\nSubject: \xe9t\xe9\r\n\r\nbody\r\n"},
      {"zero inside", std::string("a\0b", 3)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Peer writes, we read.
    const auto set = testing::runCommand(peer({"clip-set", hex(c.bytes)}));
    ASSERT_EQ(set.status, 0) << set.err;
    {
      auto clip = Clipboard::open();
      ASSERT_TRUE(clip.ok()) << clip.error().message;
      auto text = (*clip)->text();
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(text->value_or("(none)"), c.bytes);
      ASSERT_TRUE((*clip)->setText(c.bytes + "\r\n").ok());
    }
    // We write, peer reads.
    const auto get = testing::runCommand(peer({"clip-get"}));
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, hex(c.bytes + "\r\n") + "\n");
  }
}

TEST_F(DesktopTest, ClipboardHeldByAnotherProcessUntilItExitsOrIsKilled) {
  const struct {
    const char* label;
    bool kill;
  } cases[] = {{"holder exits", false}, {"holder killed -9", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ChildProcess holder(peer({"clip-hold", "Quit"}));
    ASSERT_EQ(holder.readLine(), "held");
    auto busy = Clipboard::open();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code, Error::Code::kBusy);
    if (c.kill) {
      holder.kill(SIGKILL);
      EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    } else {
      quitPeer(holder, "Quit");
    }
    auto mine = Clipboard::open();
    ASSERT_TRUE(mine.ok()) << mine.error().message;
    // And while we hold it, the other process is refused.
    const auto r = testing::runCommand(peer({"clip-hold", "Quit"}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "busy\n");
  }
}

}  // namespace
}  // namespace ostrella
