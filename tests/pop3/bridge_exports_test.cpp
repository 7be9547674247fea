// libOEBridge.so loaded by file name, as the control panel loads it:
// EnableAddin starts the proxy where OSTRELLA_POP3_LISTEN says, DisableAddin
// stops the listener and lets running sessions finish, ProxyListenAddress
// tells where it listens or why it does not; the process's end (or
// shutdownAddin) ends the sessions that ran on.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/log.h"
#include "oe_bridge/addin.h"
#include "oe_bridge/login.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/silent_server.h"

namespace ostrella::testing {
namespace {

using Export = int (*)();
using AddressExport = int (*)(char*, int);

TEST(BridgeExportsTest, EnableStartsAndDisableStopsOnlyTheListener) {
  TempDir dir;
  IsolatedSettings settings(dir.path());
  Pop3Server dovecot;
  dovecot.deliver("From: a@example.org\r\n\r\n" + std::string(8u << 20, 'q') + "\r\n");
  const auto port = freeLoopbackPort();
  ScopedEnv listen("OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(port));

  void* library = ::dlopen((binDir() / "libOEBridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto enable = reinterpret_cast<Export>(::dlsym(library, "EnableAddin"));
  const auto disable = reinterpret_cast<Export>(::dlsym(library, "DisableAddin"));
  ASSERT_NE(enable, nullptr);
  ASSERT_NE(disable, nullptr);
  // Only the C exports are the library's own; the rest is the suite's
  // shared libraries, the very copies the host uses.
  Dl_info where{};
  void* internal = ::dlsym(library, "_ZN8ostrella2oe12disableAddinEv");
  ASSERT_NE(internal, nullptr);
  ASSERT_NE(::dladdr(internal, &where), 0);
  EXPECT_EQ(std::filesystem::path(where.dli_fname).filename(), "libostrella_oe_bridge.so");
  Dl_info exported{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(enable), &exported), 0);
  EXPECT_EQ(std::filesystem::path(exported.dli_fname).filename(), "libOEBridge.so");

  EXPECT_EQ(enable(), 0);
  EXPECT_EQ(enable(), 0);  // a second call leaves the running listener alone
  Pop3Client running(port);
  EXPECT_EQ(running.readLine(), oe::kGreeting);
  ASSERT_TRUE(running.login("alice/127.0.0.1:" + std::to_string(dovecot.port()), "secret"));
  ASSERT_TRUE(running.send("RETR 1\r\n"));
  EXPECT_TRUE(running.readLine().starts_with("+OK"));

  EXPECT_EQ(disable(), 0);
  EXPECT_THROW(Pop3Client refused(port), std::runtime_error);
  // The download that was running goes on to its end.
  EXPECT_EQ(running.readBody().size(), (8u << 20) + 11 + 2 + 3 + 2 + 3 + 7);
  EXPECT_TRUE(running.command("QUIT").starts_with("+OK"));

  EXPECT_EQ(enable(), 0);  // after DisableAddin, a new listener
  Pop3Client again(port);
  EXPECT_EQ(again.readLine(), oe::kGreeting);
  EXPECT_EQ(disable(), 0);
  EXPECT_EQ(disable(), 0);
  ::dlclose(library);
}

TEST(BridgeExportsTest, SessionsThatRunOnAfterDisableEndAtShutdown) {
  TempDir dir;
  IsolatedSettings settings(dir.path());
  Pop3Server dovecot;
  const auto port = freeLoopbackPort();
  ScopedEnv listen("OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(port));
  void* library = ::dlopen((binDir() / "libOEBridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto enable = reinterpret_cast<Export>(::dlsym(library, "EnableAddin"));
  const auto disable = reinterpret_cast<Export>(::dlsym(library, "DisableAddin"));
  const auto where = reinterpret_cast<AddressExport>(::dlsym(library, "ProxyListenAddress"));
  const std::string user = "alice/127.0.0.1:" + std::to_string(dovecot.port());

  EXPECT_EQ(enable(), 0);
  Pop3Client first(port);
  EXPECT_EQ(first.readLine(), oe::kGreeting);
  ASSERT_TRUE(first.login(user, "secret"));
  EXPECT_EQ(disable(), 0);
  // A second listener while the first proxy's session still runs.
  EXPECT_EQ(enable(), 0);
  Pop3Client second(port);
  EXPECT_EQ(second.readLine(), oe::kGreeting);
  ASSERT_TRUE(second.login(user, "secret"));
  EXPECT_EQ(disable(), 0);
  EXPECT_TRUE(first.command("NOOP").starts_with("+OK"));
  EXPECT_TRUE(second.command("NOOP").starts_with("+OK"));

  // What the bridge does when the process ends.
  EXPECT_TRUE(oe::shutdownAddin(std::chrono::seconds(20)));
  EXPECT_TRUE(first.closedByPeer());
  EXPECT_TRUE(second.closedByPeer());
  EXPECT_EQ(oe::Pop3Proxy::activeSessions(), 0u);
  char text[128];
  EXPECT_EQ(where(text, sizeof text), 0);
  // A later EnableAddin starts afresh.
  EXPECT_EQ(enable(), 0);
  Pop3Client again(port);
  EXPECT_EQ(again.readLine(), oe::kGreeting);
  EXPECT_EQ(disable(), 0);
  ::dlclose(library);
}

TEST(BridgeExportsTest, ARefusedListenAddressIsLoggedNotFatal) {
  TempDir dir;
  IsolatedSettings settings(dir.path());
  // The bridge writes to its host's log.
  ostrella::internal::setProgramForTests("OstrellaControl");
  void* library = ::dlopen((binDir() / "libOEBridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto enable = reinterpret_cast<Export>(::dlsym(library, "EnableAddin"));
  const auto disable = reinterpret_cast<Export>(::dlsym(library, "DisableAddin"));
  for (const char* bad : {"0.0.0.0:3110", "192.0.2.1:3110", "localhost", "127.0.0.1:x"}) {
    SCOPED_TRACE(bad);
    ScopedEnv listen("OSTRELLA_POP3_LISTEN", bad);
    EXPECT_EQ(enable(), 0);
    EXPECT_EQ(disable(), 0);
  }
  const std::string log = settings.log("OstrellaControl");
  EXPECT_NE(log.find("not a loopback address: 0.0.0.0:3110"), std::string::npos) << log;
  EXPECT_NE(log.find("OSTRELLA_POP3_LISTEN is not address:port: localhost"), std::string::npos) << log;
  ::dlclose(library);
}

TEST(BridgeExportsTest, TellsWhereTheProxyListensOrWhyNotAndRaisesTheDescriptorLimit) {
  TempDir dir;
  IsolatedSettings settings(dir.path());
  void* library = ::dlopen((binDir() / "libOEBridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto enable = reinterpret_cast<Export>(::dlsym(library, "EnableAddin"));
  const auto disable = reinterpret_cast<Export>(::dlsym(library, "DisableAddin"));
  const auto where = reinterpret_cast<AddressExport>(::dlsym(library, "ProxyListenAddress"));
  ASSERT_NE(where, nullptr);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // Port 0: the answer is the port really taken.
  char text[128];
  {
    ScopedEnv listen("OSTRELLA_POP3_LISTEN", "127.0.0.1:0");
    EXPECT_EQ(enable(), 0);
  }
  const int port = where(text, sizeof text);
  ASSERT_GT(port, 0);
  EXPECT_STREQ(text, "127.0.0.1");
  Pop3Client client(static_cast<std::uint16_t>(port));
  EXPECT_EQ(client.readLine(), oe::kGreeting);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(disable(), 0);

  // A port another program holds: 0 and the reason, also cut to fit.
  SilentServer taken;
  {
    ScopedEnv listen("OSTRELLA_POP3_LISTEN", "127.0.0.1:" + std::to_string(taken.port()));
    EXPECT_EQ(enable(), 0);
  }
  EXPECT_EQ(where(text, sizeof text), 0);
  EXPECT_NE(std::string(text).find("Address already in use"), std::string::npos) << text;
  EXPECT_EQ(where(text, 5), 0);
  EXPECT_EQ(std::string(text), "cann");
  taken.close();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::dlclose(library);
}

}  // namespace
}  // namespace ostrella::testing
