// ostrella-gateway as a program: its options, its store on disk, and the
// pages it serves.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/soap_client.h"
#include "tests/gateway/peer_env.h"
#include "tests/support/gateway_server.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

std::string program() { return (testing::binDir() / "ostrella-gateway").string(); }

// Sends `bytes` to the service at `port` and reads until the service closes
// the connection; nullopt when it is still open after `bound`.
std::optional<std::string> exchangeUntilClosed(int port, std::string_view bytes, std::chrono::milliseconds bound) {
  // A raw socket is used so the test can send an unfinished request and see exactly when the
  // service closes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  bool closed = false;
  // If connect fails or the send is short, `closed` stays false and the result is nullopt.
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // The deadline is fixed once, and each poll waits only for the time left. With a 10 s bound
    // and a close after 0.5 s, the bytes read so far are returned.
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // A poll timeout or error leaves `closed` false, meaning the connection was still open at
      // the bound.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A return of 0 is an orderly close. A negative return is also treated as closed.
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!closed) return std::nullopt;
  return got;
}

// Each bad option must exit with status 2 and print its reason and the usage line on stderr.
// --help must exit 0 and print the options to stdout.
TEST(GatewayProgramTest, BadOptionsAreRefusedWithUsage) {
  struct {
    std::vector<std::string> args;
    std::string_view why;
  } cases[] = {
      {{"--listen", "127.0.0.1"}, "bad --listen"},
      {{"--listen", "127.0.0.1:70000"}, "bad --listen"},
      {{"--min-members", "0"}, "bad --min-members"},
      {{"--min-members", "two"}, "bad --min-members"},
      {{"--max-request", "-1"}, "bad --max-request"},
      {{"--request-timeout", "0"}, "bad --request-timeout"},
      {{"--request-timeout", "soon"}, "bad --request-timeout"},
      {{"--keep-alive", "-5"}, "bad --keep-alive"},
      {{"--db"}, "missing value for --db"},
      {{"--verbose", "1"}, "unknown option --verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The 10 s cap keeps a program that wrongly starts serving from hanging the test.
    auto r = testing::runCommand(argv, {}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: ostrella-gateway"), std::string::npos);
  }
  auto help = testing::runCommand({program(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--min-members"), std::string::npos);
}

// XDG_DATA_HOME points into a temporary folder. A first run with no --db writes its store there. A
// second run, given that file, must still know the votes.
TEST(GatewayProgramTest, VotesOutliveARestartInTheDefaultStore) {
  testing::ProxyFreeEnvironment noProxy;
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  {
    // Port 0 lets the system pick the port, and the program prints the address it took.
    testing::ChildProcess gateway({program(), "--listen", "127.0.0.1:0"});
    auto line = gateway.readLine();
    ASSERT_TRUE(line && line->rfind("listening on 127.0.0.1:", 0) == 0) << line.value_or("no line");
    SoapClient c;
    // substr(13) drops "listening on ", leaving host:port.
    ASSERT_TRUE(c.MSSoapInit("http://" + line->substr(13) + "/gateway/optoutnotifier.asmx?WSDL").ok());
    ASSERT_TRUE(c.call("ReportHAM", {"m", "'kept.example.com'"}).ok());
    ASSERT_TRUE(c.call("reportSpamByMemberID", {"r", "[MEMBERID:m]\nhttp://www.spam-shop.com/"}).ok());
    // SIGTERM must give exit status 0, so the store is closed in order before the second run opens
    // it.
    gateway.kill(SIGTERM);
    EXPECT_EQ(gateway.wait(), 0);
  }
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "data/ostrella").c_str(), &folder), 0);
  // Only the permission bits are compared: the folder must be open to its owner alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_TRUE(std::filesystem::exists(dir / "data/ostrella/gateway.db"));

  testing::ChildProcess again({program(), "--listen", "127.0.0.1:0", "--db", (dir / "data/ostrella/gateway.db").string()});
  auto line = again.readLine();
  ASSERT_TRUE(line);
  SoapClient c;
  ASSERT_TRUE(c.MSSoapInit("http://" + line->substr(13) + "/gateway/optoutnotifier.asmx?WSDL").ok());
  // valueOr(false) makes a failed call fail the check too.
  EXPECT_TRUE(c.isItemSpam("'spam-shop.com'").valueOr(false));
}

// A directory passed as --db cannot be opened as a store. Exit status 1 with the path named in the
// message is expected.
TEST(GatewayProgramTest, AStoreThatCannotBeOpenedStopsTheProgram) {
  testing::TempDir dir;
  auto r = testing::runCommand({program(), "--listen", "127.0.0.1:0", "--db", dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.path().string()), std::string::npos) << r.err;
}

TEST(GatewayProgramTest, ASecondServiceOnTheSamePortIsRefused) {
  testing::GatewayServer first;
  // ":memory:" keeps the refused program off the disk. The bind failure must give status 1 and
  // "address in use".
  auto second = testing::runCommand(
      {program(), "--listen", "127.0.0.1:" + std::to_string(first.port()), "--db", ":memory:"}, {},
      std::chrono::seconds(10));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("address in use"), std::string::npos) << second.err;
  // The first one still serves alone.
  httplib::Client web("127.0.0.1", first.port());
  auto res = web.Get("/support");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(GatewayProgramTest, TimeOutsAreOptions) {
  // Fractional seconds are accepted for both options.
  testing::GatewayServer gateway({"--request-timeout", "0.5", "--keep-alive", "0.2"});
  // A request that never ends is answered 408 at its deadline.
  auto late = exchangeUntilClosed(gateway.port(), "GET /support HTTP/1.1\r\nHost: t\r\n", std::chrono::seconds(10));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->rfind("HTTP/1.1 408 ", 0), 0u) << *late;
  // An idle kept-alive connection is closed well before the default 5 s.
  auto idle = exchangeUntilClosed(gateway.port(), "GET /support HTTP/1.1\r\nHost: t\r\n\r\n", std::chrono::seconds(3));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->rfind("HTTP/1.1 200 ", 0), 0u) << *idle;
}

TEST(GatewayProgramTest, PagesAndTheDescriptionOverHttp) {
  testing::GatewayServer gateway;
  httplib::Client web("127.0.0.1", gateway.port());
  struct {
    std::string path;
    int status;
    std::string contains;
  } cases[] = {
      {"/support", 200, "<h1>Ostrella support</h1>"},
      {"/support/tutorial.htm", 200, "getting started"},
      {"/support/tutorial2.htm", 200, "reporting spam"},
      {"/support/other.htm", 404, ""},
      {"/intel/unsubscribeStatsSettings.aspx?optoutid=%3Cimg%20src%3Dx%3E", 200, "&lt;img src=x&gt;"},
      {"/gateway/optoutnotifier.asmx", 200, "isItemSpam"},
      {"/gateway/optoutnotifier.asmx?WSDL", 200,
       "<soap:address location=\"http://127.0.0.1:" + std::to_string(gateway.port()) + "/gateway/optoutnotifier.asmx\"/>"},
      {"/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = web.Get(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // For the 404 rows `contains` is empty, and find("") is 0, so only the status is checked.
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("<img"), std::string::npos);
  }
  // The description's endpoint follows the name the caller used.
  auto renamed = web.Get("/gateway/optoutnotifier.asmx?WSDL", {{"Host", "gateway.example:8080"}});
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->body.find("location=\"http://gateway.example:8080/gateway/optoutnotifier.asmx\""),
            std::string::npos);
}

}  // namespace
}  // namespace ostrella
