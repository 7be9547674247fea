// The single-instance stand-ins: lock file, marker socket, command bytes.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/runtime_dir.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
};

TEST_F(SingleInstanceTest, OneHolderOfALockAtATime) {
  auto first = InstanceLock::acquire("_APPLICATION_MUTEX");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = InstanceLock::acquire("_APPLICATION_MUTEX");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, Error::Code::kBusy);
  EXPECT_TRUE(InstanceLock::acquire("another").ok());
  first->reset();
  EXPECT_TRUE(InstanceLock::acquire("_APPLICATION_MUTEX").ok());
}

TEST_F(SingleInstanceTest, ObjectNamesStayInTheRuntimeFolder) {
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
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(dir_.path(), dir_ / "link");
  testing::ScopedEnv link("OSTRELLA_RUNTIME_DIR", (dir_ / "link").string());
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
    auto sent = std::async(std::launch::async, [&] { return sendCommand("marker", bytes, 10s); });
    std::optional<IncomingCommand> command;
    while (!command) {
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
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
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
  old->reset();
  EXPECT_TRUE(findInstance("marker").ok());
}

TEST_F(SingleInstanceTest, MarkerGoesWithItsListener) {
  auto listener = CommandListener::listen("marker");
  ASSERT_TRUE(listener.ok());
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(*runtimeDirectory() / "marker"));
}

}  // namespace
}  // namespace ostrella
