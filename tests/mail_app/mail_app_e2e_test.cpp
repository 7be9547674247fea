// OstrellaMail as its user runs it: --headless with the add-in watching a
// Maildir that Dovecot's delivery agent writes, the reference reporting
// service knowing a spam domain; spam leaves the Inbox for Spam, marked
// read, counted and announced, ham stays as delivered. Then --cleanse on a
// folder, and its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/gateway.h"
#include "common/registry_layout.h"
#include "common/settings.h"
#include "tests/support/gateway_server.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string message(const std::string& from, const std::string& subject, const std::string& body) {
  return "Received: from mx.example.net (mx.example.net [192.0.2.10]) by mail.example.org\r\nFrom: <" + from +
         ">\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The message files of a folder's new/ and cur/, by name.
std::vector<fs::path> filesOf(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder / sub, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class MailProgramTest : public ::testing::Test {
 protected:
  MailProgramTest() {
    // The program folder: the add-in beside a spam alert that records how
    // it was started.
    fs::create_directories(programs_);
    fs::create_symlink(binDir() / "libOstrellaForOutlook.so", programs_ / "libOstrellaForOutlook.so");
    writeScript(programs_ / "OstrellaSpamAlert", "echo \"OstrellaSpamAlert $*\" >> '" + alerts_.string() + "'\n");
    // The service knows the spam domain: a member reported it.
    auto client = makeGatewayClient();
    EXPECT_TRUE(client) << client.error().message;
    if (client) {
      EXPECT_TRUE((*client)->call("reportSpamByMemberID",
                                  {"someone@example.org", reportText("From: x@spam-shop.com\r\n", "member-1",
                                                                     "Buy at http://www.spam-shop.com/buy\r\n")}));
    }
    store(settings::AutoRead, "True");
    // The connection check downloads a loopback page, never the Internet.
    store(settings::KnownTestSites, gateway_.baseUrl() + "/support");
    fs::create_directories(maildir_ / "tmp");
  }

  // Delivers with Dovecot's delivery agent; returns the new file.
  fs::path deliver(const std::string& bytes) {
    const auto before = filesOf(maildir_);
    auto r = runCommand({"/usr/lib/dovecot/dovecot-lda", "-c", dovecot_.configFile().string(), "-d", "alice"}, bytes);
    EXPECT_EQ(r.status, 0) << r.err << dovecot_.logText();
    for (const auto& f : filesOf(maildir_))
      if (std::find(before.begin(), before.end(), f) == before.end()) return f;
    ADD_FAILURE() << "nothing delivered";
    return {};
  }
  std::vector<std::string> alerts() {
    std::vector<std::string> lines;
    std::ifstream in(alerts_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  CommandResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(binDir() / "OstrellaMail").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {}, 60s);
  }

  TempDir dir_;
  fs::path programs_ = dir_ / "programs";
  fs::path alerts_ = dir_ / "alerts.txt";
  IsolatedSettings settings_{dir_.path()};
  ProxyFreeEnvironment noProxy_;
  Pop3Server dovecot_;
  fs::path maildir_ = dovecot_.maildir("alice");
  GatewayServer gateway_;
  ScopedEnv gatewayAddress_{"OSTRELLA_GATEWAY", gateway_.wsdlUrl()};
  ScopedEnv programDir_{"OSTRELLA_PROGRAM_DIR", programs_.string()};
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv mailStore_{"OSTRELLA_MAILDIR", maildir_.string()};
  ScopedEnv noQt_{"QT_QPA_PLATFORM", std::nullopt};
  ScopedEnv noX_{"DISPLAY", std::nullopt};
  ScopedEnv noWayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(MailProgramTest, HeadlessMovesNewSpamAndLeavesHam) {
  ChildProcess program({(binDir() / "OstrellaMail").string(), "--headless"});
  const auto ready = program.readLine(30s);
  ASSERT_TRUE(ready) << settings_.log("OstrellaMail");
  EXPECT_THAT(*ready, HasSubstr(maildir_.string()));
  EXPECT_TRUE(fs::is_directory(maildir_ / ".Spam" / "cur"));  // made at connection

  // Ham first: the queue takes them in order, so once the spam has moved
  // the ham has been judged too.
  const auto ham = deliver(message("bob@example.org", "Lunch", "At noon?"));
  const std::string hamBytes = readFile(ham);
  deliver(message("offers@spam-shop.com", "Cheap watches", "Buy now at http://www.spam-shop.com/buy"));
  std::vector<fs::path> spam;
  ASSERT_TRUE(eventually([&] {
    spam = filesOf(maildir_ / ".Spam");
    return !spam.empty();
  })) << settings_.log("OstrellaMail");
  ASSERT_EQ(spam.size(), 1u);
  EXPECT_EQ(spam[0].parent_path().filename(), "cur");
  EXPECT_TRUE(spam[0].filename().string().ends_with(":2,S")) << spam[0];  // marked read
  EXPECT_THAT(readFile(spam[0]), HasSubstr("Cheap watches"));
  EXPECT_EQ(filesOf(maildir_), std::vector<fs::path>{ham});
  EXPECT_EQ(readFile(ham), hamBytes);
  EXPECT_TRUE(eventually([&] { return alerts() == std::vector<std::string>{"OstrellaSpamAlert 1"}; })) << readFile(alerts_);
  EXPECT_EQ(storedDword(settings::SpamFound), 1u);
  EXPECT_GE(storedDword(settings::MessagesProcessed), 2u);

  program.kill(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

// The window (offscreen) with the add-in: a stop signal closes it, the
// add-in is torn down and disconnected, and the program ends cleanly.
TEST_F(MailProgramTest, WindowStopsCleanlyOnSignal) {
  ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  store(settings::ImportOutlookSafeList, "1");  // the first start's modal import offer was answered
  ChildProcess program({(binDir() / "OstrellaMail").string()});
  const auto ready = program.readLine(30s);
  ASSERT_TRUE(ready) << settings_.log("OstrellaMail");
  EXPECT_TRUE(fs::is_directory(maildir_ / ".Spam" / "cur"));
  program.kill(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

// A stop while the add-in's first start shows its modal import offer
// closes the offer and ends the program cleanly, not killed and not left
// running.
TEST_F(MailProgramTest, StopDuringTheFirstStartsModalOffer) {
  ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  ChildProcess program({(binDir() / "OstrellaMail").string()});
  // The Spam folder is made before the offer is shown.
  ASSERT_TRUE(eventually([&] { return fs::is_directory(maildir_ / ".Spam" / "cur"); })) << settings_.log("OstrellaMail");
  program.kill(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

TEST_F(MailProgramTest, CleanseAFolderFromTheCommandLine) {
  const auto ham = deliver(message("bob@example.org", "Lunch", "At noon?"));
  deliver(message("offers@spam-shop.com", "Cheap watches", "Buy now at http://www.spam-shop.com/buy"));
  auto r = run({"--cleanse", "inbox"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Not a terminal: the texts line by line.
  EXPECT_THAT(r.err, HasSubstr("Starting cleanse process...\n"));
  EXPECT_THAT(r.err, HasSubstr("Messages found: 1\n"));
  EXPECT_THAT(r.err, HasSubstr("Done Processing: 2 Messages Processed\n"));
  EXPECT_EQ(filesOf(maildir_), std::vector<fs::path>{ham});
  ASSERT_EQ(filesOf(maildir_ / ".Spam").size(), 1u);
  EXPECT_TRUE(eventually([&] { return alerts() == std::vector<std::string>{"OstrellaSpamAlert 1"}; }));

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--cleanse", "Nothing"}, 1, "no folder named \"Nothing\""},
      {{"--cleanse"}, 2, "--cleanse needs the name of a folder"},
      {{"--headless", "--extra"}, 2, "unknown argument: --extra"},
      {{}, 1, "use --headless"},  // no display here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto bad = run(c.args);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_THAT(bad.err, HasSubstr(c.says));
  }
}

// Ctrl+C stops a cleanse between two messages: every message is in the
// Inbox or in Spam, none lost or half moved, and the status says stopped.
TEST_F(MailProgramTest, InterruptedCleanseStopsBetweenMessages) {
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i)
    std::ofstream(maildir_ / "new" / (std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.test"),
                  std::ios::binary)
        << message("offers@spam-shop.com", "Offer " + std::to_string(i), "Buy now at http://www.spam-shop.com/buy");
  ChildProcess program({(binDir() / "OstrellaMail").string(), "--cleanse", "Inbox"});
  ASSERT_TRUE(eventually([&] { return !filesOf(maildir_ / ".Spam").empty(); })) << settings_.log("OstrellaMail");
  program.kill(SIGINT);
  EXPECT_EQ(program.wait(60s), 130);
  const auto left = filesOf(maildir_).size(), moved = filesOf(maildir_ / ".Spam").size();
  EXPECT_GT(left, 0u) << "the cleanse ran to its end before the stop";
  EXPECT_EQ(left + moved, static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(alerts().empty());  // a stopped cleanse announces nothing
}

}  // namespace
}  // namespace ostrella::testing
