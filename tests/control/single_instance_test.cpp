// The single-instance stand-ins: lock file, marker socket, command bytes,
// and the running instance's command thread with its hand-over to Qt.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "control/oe_addin.h"
#include "control/single_instance_manager.h"
#include "platform/runtime_dir.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;

// Tests the single-instance pieces inside the test process: the named lock, the private runtime
// folder, the command byte format, and the marker socket through which a later start finds the
// running instance and hands it a command. A sender connects, writes its bytes and waits until the
// receiver acknowledges; a probe connects and writes nothing; a silent sender connects and stalls.
// Neither a probe nor a silent sender may hold up a real command. CommandListener is tested first
// through direct accept calls, then through its serving thread, which passes each command to a
// sink, and then through handCommandsTo, which runs commands on the Qt thread in the order sent.
// The last fixture launches OstrellaControl itself to check that a silent sender does not slow a
// later start.
class SingleInstanceTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
};

// A sender that connects to the marker `name` and then sends nothing, as
// any program of the user can.
UniqueFd connectSilently(std::string_view name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (*runtimeDirectory() / std::string(name)).string();
  std::strcpy(addr.sun_path, path.c_str());
  // The connection must succeed, since every caller needs a live, waiting sender.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Whether the listener has closed the connection of a sender that never
// receives anything else.
bool droppedByListener(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  // With a zero time-out, poll reports readiness only for an end of stream or a hang-up, because
  // nothing is ever sent to this socket.
  return ::poll(&p, 1, 0) != 0;
}

std::size_t threadCount() { return static_cast<std::size_t>(testing::threadCount()); }

// What a serving listener delivered, taken by the test's thread.
class Delivered {
 public:
  CommandListener::CommandSink sink() {
    // Stores each command without acknowledging it; the test decides when to answer.
    return [this](IncomingCommand command) {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return commands_.size();
  }
  // Callers wait until size() is at least 1 before calling, because front() on an empty deque is
  // not allowed.
  IncomingCommand take() {
    std::lock_guard lock(mutex_);
    IncomingCommand first = std::move(commands_.front());
    commands_.pop_front();
    return first;
  }

 private:
  std::mutex mutex_;
  std::deque<IncomingCommand> commands_;
};

TEST_F(SingleInstanceTest, OneHolderOfALockAtATime) {
  auto first = InstanceLock::acquire("_APPLICATION_MUTEX");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = InstanceLock::acquire("_APPLICATION_MUTEX");
  // While the first lock is held, a second acquire of the same name fails with kBusy; a different
  // name is independent.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, Error::Code::kBusy);
  EXPECT_TRUE(InstanceLock::acquire("another").ok());
  // Releasing the first lock makes the name available again.
  first->reset();
  EXPECT_TRUE(InstanceLock::acquire("_APPLICATION_MUTEX").ok());
}

TEST_F(SingleInstanceTest, ObjectNamesStayInTheRuntimeFolder) {
  // The empty name, "..", a name with a slash and an absolute path are all rejected before any
  // file is touched.
  for (const char* name : {"", "..", "a/b", "/tmp/x"}) {
    SCOPED_TRACE(name);
    auto lock = InstanceLock::acquire(name);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().code, Error::Code::kInvalidArgument);
  }
}

TEST_F(SingleInstanceTest, RuntimeFolderIsPrivate) {
  testing::ScopedEnv runtime("OSTRELLA_RUNTIME_DIR", (dir_ / "fresh").string());
  auto folder = runtimeDirectory();
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  // Masking with perms::all ignores special bits: the folder must be owner-only.
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(dir_.path(), dir_ / "link");
  testing::ScopedEnv link("OSTRELLA_RUNTIME_DIR", (dir_ / "link").string());
  // A runtime folder reached through a symbolic link is refused.
  EXPECT_FALSE(runtimeDirectory().ok());
}

TEST_F(SingleInstanceTest, CommandBytesAsACopyDataMessageCarriesThem) {
  struct {
    std::string command;
    std::string bytes;
  } cases[] = {
      {"kill", "kill"},
      {"setupExpressRule", "setupExpressRule"},
      {"", std::string(1, '\0')},
      {"KILL now", "KILL now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(commandMessageBytes(c.command), c.bytes);
  }
}

TEST_F(SingleInstanceTest, ListenerReceivesTheBytesExactly) {
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  const std::string cases[] = {"kill", std::string(1, '\0'), std::string("a\0b\xff", 4),
                               std::string(100000, 'x')};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    // Sent on another thread, because sendCommand blocks until the command is acknowledged.
    auto sent = std::async(std::launch::async, [&] { return sendCommand("marker", bytes, 10s); });
    std::optional<IncomingCommand> command;
    while (!command) {
      // accept without a time-out returns nothing when no command is waiting, so the loop polls
      // every 5 ms.
      command = (*listener)->accept();
      if (!command) std::this_thread::sleep_for(5ms);
    }
    // Longer commands are cut at the limit.
    EXPECT_EQ(command->bytes(), bytes.substr(0, kMaxCommandBytes));
    EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "the sender must wait for the answer";
    command->acknowledge();
    const Status status = sent.get();
    EXPECT_TRUE(status.ok()) << status.error().message;
  }
}

TEST_F(SingleInstanceTest, FindingProbesWithoutACommand) {
  // With no listener, both finding and sending report kNotFound.
  EXPECT_EQ(findInstance("marker").error().code, Error::Code::kNotFound);
  EXPECT_EQ(sendCommand("marker", "kill", 1s).error().code, Error::Code::kNotFound);
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(findInstance("marker").ok());
  // The probe's connection carries nothing and is dropped unseen.
  EXPECT_FALSE((*listener)->accept(1s).has_value());
}

TEST_F(SingleInstanceTest, SenderGivesUpWhenTheInstanceDoesNotAnswer) {
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok());
  // Never accepted: the sender's wait is bounded by its time-out.
  const Status status = sendCommand("marker", "kill", 200ms);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, Error::Code::kTimeout);
}

TEST_F(SingleInstanceTest, SocketLeftByADeadInstanceIsReplaced) {
  auto path = runtimeDirectory();
  ASSERT_TRUE(path.ok());
  const std::string file = (*path / "marker").string();
  {
    // A socket bound and closed without removal, as a killed process leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, file.c_str());
    // Binding creates the socket file, and closing without unlinking leaves it in place.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // A stale socket file is not taken for a running instance, and listen replaces it.
  EXPECT_EQ(findInstance("marker").error().code, Error::Code::kNotFound);
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  EXPECT_TRUE(findInstance("marker").ok());
}

TEST_F(SingleInstanceTest, OldListenerLeavesANewerMarkerAlone) {
  auto old = CommandListener::listen("marker");
  ASSERT_TRUE(old.ok());
  auto newer = CommandListener::listen("marker");  // as after the old one's holder let go
  ASSERT_TRUE(newer.ok());
  // Destroying the old listener must not remove the socket file the newer one created.
  old->reset();
  EXPECT_TRUE(findInstance("marker").ok());
}

TEST_F(SingleInstanceTest, MarkerGoesWithItsListener) {
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok());
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(*runtimeDirectory() / "marker"));
}

TEST_F(SingleInstanceTest, ServingThreadTakesACommandWhileASilentSenderWaits) {
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok());
  Delivered delivered;
  // The second argument is the time a connection gets to deliver its bytes; 60 s keeps the silent
  // sender alive for the whole test.
  ASSERT_TRUE((*listener)->serve(delivered.sink(), 60s).ok());
  // A second serve fails, and accept returns nothing once the serving thread owns the socket.
  EXPECT_FALSE((*listener)->serve(delivered.sink()).ok()) << "one serving thread";
  EXPECT_FALSE((*listener)->accept(0ms).has_value()) << "the serving thread owns the socket";

  // The silent sender connects first, so the command has to pass it to be delivered.
  const UniqueFd silent = connectSilently("marker");
  auto sent = std::async(std::launch::async, [] { return sendCommand("marker", "kill", 30s); });
  ASSERT_TRUE(testing::eventually([&] { return delivered.size() == 1; }));
  IncomingCommand command = delivered.take();
  EXPECT_EQ(command.bytes(), "kill");
  EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "the sender must wait for the answer";
  command.acknowledge();
  const Status status = sent.get();
  EXPECT_TRUE(status.ok()) << status.error().message;
  EXPECT_FALSE(droppedByListener(silent)) << "its own deadline has not passed";
}

TEST_F(SingleInstanceTest, ServingThreadDropsWhatIsNoCommand) {
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok());
  Delivered delivered;
  // A 200 ms deadline lets the silent and partial senders be dropped within the test.
  ASSERT_TRUE((*listener)->serve(delivered.sink(), 200ms).ok());

  const UniqueFd silent = connectSilently("marker");
  const UniqueFd partial = connectSilently("marker");
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
  ASSERT_EQ(::send(partial.get(), "ki", 2, MSG_NOSIGNAL), 2);  // and never the rest
  ASSERT_TRUE(findInstance("marker").ok());                    // a probe: no bytes at all
  EXPECT_TRUE(testing::eventually([&] { return droppedByListener(silent) && droppedByListener(partial); }));

  auto sent = std::async(std::launch::async, [] { return sendCommand("marker", std::string(1, '\0'), 30s); });
  ASSERT_TRUE(testing::eventually([&] { return delivered.size() == 1; }));
  EXPECT_EQ(delivered.take().bytes(), std::string(1, '\0'));  // acknowledged as it goes
  EXPECT_TRUE(sent.get().ok());
  // The probe, the silent sender and the partial sender never reached the sink.
  EXPECT_EQ(delivered.size(), 0u);
}

TEST_F(SingleInstanceTest, ListenerGoesWithItsServingThreadAtOnce) {
  const std::size_t before = threadCount();
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok());
  Delivered delivered;
  ASSERT_TRUE((*listener)->serve(delivered.sink(), 60s).ok());
  // Serving adds exactly one thread.
  EXPECT_EQ(threadCount(), before + 1);

  // A sender still being read must not hold the stop up until its deadline.
  const UniqueFd silent = connectSilently("marker");
  // Stopped on another thread so the test can bound the wait with eventually rather than hang.
  auto stopped = std::async(std::launch::async, [&] { listener->reset(); });
  EXPECT_TRUE(testing::eventually([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  stopped.get();
  EXPECT_TRUE(testing::eventually([&] { return threadCount() == before; })) << "the async helper ends too";
  // Stopping the listener closes the connections it held and removes its marker.
  EXPECT_TRUE(droppedByListener(silent));
  EXPECT_FALSE(std::filesystem::exists(*runtimeDirectory() / "marker"));
}

}  // namespace
}  // namespace ostrella

namespace ostrella::control {
namespace {

using namespace std::chrono_literals;
using ostrella::testing::eventually;

// The running instance's hand-over: commands are read off the Qt thread and
// run on it.
class CommandHandOverTest : public SingleInstanceTest {
 protected:
  int argc_ = 1;
  char name_[16] = "handover_test";
  char* argv_[2] = {name_, nullptr};
  // argc_ and argv_ are declared before app_ so they exist when it is built and stay valid for its
  // lifetime, as QCoreApplication requires.
  QCoreApplication app_{argc_, argv_};

  // Runs the event loop until something quits it, or at most `limit`.
  void runEventLoop(std::chrono::milliseconds limit = 20s) {
    // If nothing quits the loop within `limit`, the timer records a failure and quits, so a hung
    // hand-over cannot block the test run.
    QTimer::singleShot(limit, &app_, [] { ADD_FAILURE() << "the event loop was not quit in time"; QCoreApplication::quit(); });
    app_.exec();
  }
};

TEST_F(CommandHandOverTest, CommandsRunOnTheQtThreadInTheOrderSent) {
  auto listener = CommandListener::listen(kWindowMarker);
  ASSERT_TRUE(listener.ok());
  // The commands include an empty command's bytes and a command with an embedded NUL, all of which
  // must arrive unchanged.
  const std::string sent[] = {"one", commandMessageBytes(""), "setupExpressRule", std::string("a\0b", 3), "kill"};
  std::vector<std::string> dispatched;
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(handCommandsTo(app_, **listener, [&](std::string_view bytes) {
                dispatched.emplace_back(bytes);
                threads.push_back(std::this_thread::get_id());
                // The sink quits the loop after the last expected command.
                if (dispatched.size() == std::size(sent)) QCoreApplication::quit();
              }).ok());

  std::vector<Status> answers;
  // The event loop occupies the test's thread, so the later starts run on their own thread; each
  // sendCommand returns only after its command is acknowledged, so the sends follow one another.
  std::thread laterStarts([&] {
    for (const std::string& bytes : sent) {
      (void)findInstance(kWindowMarker);  // each later start looks first
      answers.push_back(sendCommand(kWindowMarker, bytes, 30s));
    }
  });
  runEventLoop();
  laterStarts.join();
  EXPECT_EQ(dispatched, std::vector<std::string>(std::begin(sent), std::end(sent)));
  // Every command ran on the thread that called exec.
  EXPECT_EQ(threads, std::vector<std::thread::id>(std::size(sent), std::this_thread::get_id()));
  for (const Status& answer : answers) EXPECT_TRUE(answer.ok()) << answer.error().message;
}

TEST_F(CommandHandOverTest, SilentSenderHoldsUpNeitherTheEventLoopNorACommand) {
  auto listener = CommandListener::listen(kWindowMarker);
  ASSERT_TRUE(listener.ok());
  std::vector<std::string> dispatched;
  // The read time-out is far beyond the test's wait: only a hand-over that
  // never waits for the silent sender lets the command through first.
  ASSERT_TRUE(handCommandsTo(app_, **listener, [&](std::string_view bytes) {
                dispatched.emplace_back(bytes);
                QCoreApplication::quit();
              }, 15s).ok());

  const UniqueFd silent = connectSilently(kWindowMarker);
  std::optional<bool> silentWaitingWhenTimerFired;
  std::future<Status> answer;
  QTimer timer;
  timer.setInterval(5ms);
  // On the first tick the timer records whether the silent sender is still connected, then starts
  // the "kill" sender; later ticks return at once. If the loop were blocked while reading the
  // silent sender, the first tick would come only after that sender was dropped, and would record
  // false.
  QObject::connect(&timer, &QTimer::timeout, &app_, [&] {
    if (silentWaitingWhenTimerFired) return;
    silentWaitingWhenTimerFired = !droppedByListener(silent);
    answer = std::async(std::launch::async, [] { return sendCommand(kWindowMarker, "kill", 30s); });
  });
  timer.start();
  runEventLoop();
  timer.stop();
  ASSERT_TRUE(silentWaitingWhenTimerFired.has_value());
  EXPECT_TRUE(*silentWaitingWhenTimerFired) << "the timer fired only after the silent sender was given up";
  EXPECT_EQ(dispatched, std::vector<std::string>{"kill"});
  EXPECT_FALSE(droppedByListener(silent)) << "the command waited for the silent sender";
  ASSERT_TRUE(answer.valid());
  EXPECT_TRUE(answer.get().ok());
}

// OstrellaControl as the running instance, with the stub bridge.
class RunningInstanceTest : public SingleInstanceTest {
 protected:
  RunningInstanceTest() {
    std::filesystem::create_directories(program_);
    std::filesystem::copy_file(ostrella::testing::binDir() / "libcontrol_stub_bridge.so", program_ / kBridgeLibrary);
    // The tutorial is marked as viewed, so start-up never needs the opener, which this fixture
    // does not set.
    ostrella::testing::store(settings::ViewedTutorial, "True");
  }

  std::filesystem::path program_ = dir_ / "program";
  ostrella::testing::ScopedEnv programDir_{"OSTRELLA_PROGRAM_DIR", program_.string()};
  ostrella::testing::ScopedEnv stubLog_{"OSTRELLA_STUB_BRIDGE_LOG", (dir_ / "bridge.log").string()};
  ostrella::testing::ScopedEnv noQt_{"QT_QPA_PLATFORM", std::nullopt};
  ostrella::testing::ScopedEnv noX_{"DISPLAY", std::nullopt};
  ostrella::testing::ScopedEnv noWayland_{"WAYLAND_DISPLAY", std::nullopt};
  ostrella::testing::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
};

TEST_F(RunningInstanceTest, SilentSenderDoesNotDelayALaterStart) {
  const std::string program = (ostrella::testing::binDir() / "OstrellaControl").string();
  ostrella::testing::ChildProcess first({program});
  // Waits up to 30 s for the child's marker to appear.
  ASSERT_TRUE(eventually([&] { return findInstance(kWindowMarker).ok(); }, 30s));
  // Answered once the start-up actions are done.
  ASSERT_TRUE(sendCommand(kWindowMarker, commandMessageBytes(""), 30s).ok());

  const UniqueFd silent = connectSilently(kWindowMarker);
  // What a later start without a command sends; the running instance reads
  // senders with the real time-out, 5 s.
  const Status answer = sendCommand(kWindowMarker, commandMessageBytes(""), 30s);
  EXPECT_TRUE(answer.ok()) << answer.error().message;
  // The later start was answered while the silent connection stayed open, within its 5 s read
  // time-out.
  EXPECT_FALSE(droppedByListener(silent)) << "the later start waited for the silent sender";

  // A separate "kill" start ends the instance, which must exit with status 0.
  const auto kill = ostrella::testing::runCommand({program, "kill"});
  EXPECT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace ostrella::control
