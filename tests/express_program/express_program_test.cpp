// express-sim as a person or the bridge meets it: started as a program and
// driven line by line through its control interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/express_accounts.h"
#include "control/express_rule.h"
#include "platform/clipboard.h"
#include "sim/express/express_accounts.h"
#include "sim/express/express_store.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The registry paths below are built under this identity: the store root and the first account,
// whose number 00000001 is also the one the "password" command names.
const std::string kIdentity = "{50000000-0000-4000-8000-000000000001}";
const std::string kIdentityKey = "Identities\\" + kIdentity;
const std::string kAccountKey = kIdentityKey + "\\" + std::string(sim::kAccountsKey) + "\\00000001";

// Runs express-sim as a child process under isolated settings. The tests open the store themselves
// only while no express-sim is running: before start() or after stop().
class ExpressSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test points the identity's store root at a fresh directory inside its own temporary
    // directory.
    store(RootKey::kCurrentUser, kIdentityKey + "\\" + std::string(sim::kExpressKey), "Store Root", storeDir_.string());
  }

  void start() {
    sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{std::string(OSTRELLA_BIN_DIR) + "/express-sim"}, true);
    // express-sim prints "ready" once it accepts commands. Any other first line fails the test
    // before any command is written.
    ASSERT_EQ(sim_->readLine(), "ready");
  }
  void stop() {
    // "quit" lets the program end by itself. wait() then collects it before the handle is dropped.
    command("quit");
    sim_->wait();
    sim_.reset();
  }
  // Runs one command; its answer without the final "ok" (a failure fails the
  // test and returns the error line).
  std::string command(const std::string& line) {
    sim_->writeInput(line + "\n");
    std::string answer;
    while (auto got = sim_->readLine()) {
      if (*got == "ok") return answer;
      // An error line ends the answer straight away, because no "ok" follows it.
      if (got->rfind("error: ", 0) == 0) {
        ADD_FAILURE() << line << ": " << *got;
        return *got;
      }
      answer += *got + "\n";
    }
    // Output that ends without "ok" or an error counts as a failure, and the partial answer is
    // returned.
    ADD_FAILURE() << line << ": no answer";
    return answer;
  }

  TempDir dir_;
  IsolatedSettings settings_{dir_.path()};
  std::filesystem::path storeDir_ = dir_.path() / "store";
  std::unique_ptr<ChildProcess> sim_;
};

TEST_F(ExpressSimTest, FetchesDirectlyThenThroughTheProxyWhereTheControlPanelsRuleMovesSpam) {
  Pop3Server dovecot;
  FakeEngine engine;
  auto proxy = startProxy();
  // The body contains a line that starts with a dot, so the message has to come through POP3
  // dot-stuffing byte for byte.
  const std::string good = "From: ann@friends.example\r\nSubject: Lunch\r\n\r\nAt noon? caf\xc3\xa9\r\n..\r\n";
  const std::string spam = "From: x@bad.example\r\nSubject: Deals\r\n\r\n" + std::string(kSpamMarker) + "\r\n";
  // The server is given by name, so the later redirection has something to rewrite.
  store(RootKey::kCurrentUser, kAccountKey, "POP3 Server", "localhost");
  storeDword(RootKey::kCurrentUser, kAccountKey, "POP3 Port", dovecot.port());
  store(RootKey::kCurrentUser, kAccountKey, "POP3 User Name", "alice");

  // Directly from the server: both messages land in the Inbox.
  dovecot.deliver(good);
  start();
  command("password 00000001 secret");
  // Only one message has been delivered at this point, and it arrives directly from the server.
  EXPECT_EQ(command("receive"), "received 1\n");
  EXPECT_EQ(command("messages Inbox"), "Lunch\tann@friends.example\n");
  // The Spam folder made the way the bridge makes it: Create Folder, typed.
  command("keys ctrl+shift+e");
  EXPECT_THAT(command("windows"), HasSubstr("\"#32770\" \"Create Folder\" active owned at "));
  command("type Spam");
  command("keys enter");
  EXPECT_THAT(command("folders"), HasSubstr("\n  Spam\n"));
  // The program is stopped before the store files are opened directly from the test.
  stop();

  // The control panel finds the folder in the store files, writes the rule
  // and redirects the account to the proxy.
  auto opened = sim::ExpressStore::openForIdentity(kIdentity);
  ASSERT_TRUE(opened) << opened.error().message;
  auto spamFolder = (*opened)->findFolder("Spam");
  ASSERT_TRUE(spamFolder);
  control::SpamFolderId id{};
  // The folder id that the control panel reads from the store files has to equal the store's own
  // reference for the Spam folder.
  ASSERT_TRUE(control::readSpamFolderId(kIdentity, id));
  EXPECT_EQ(id, (*opened)->folderRef(spamFolder->id));
  // The store is released before express-sim opens it again.
  opened->reset();
  control::redirectExpressAccounts({"127.0.0.1", proxy->port()});
  control::setupExpressRule();

  dovecot.deliver(good);
  dovecot.deliver(spam);
  start();
  command("password 00000001 secret");
  EXPECT_EQ(command("receive"), "received 2\n");
  // The Inbox holds the copy from the first run and the new copy.
  EXPECT_EQ(command("messages Inbox"), "Lunch\tann@friends.example\nLunch\tann@friends.example\n");
  // The spam is tagged on its way through the proxy (its subject gains "[Ostrella]"), and the rule
  // then moves it to Spam.
  EXPECT_EQ(command("messages Spam"), "Deals[Ostrella]\tx@bad.example\n");
  // Two engine calls in total, counted across both fetches.
  EXPECT_EQ(engine.calls(), 2);
  stop();
}

TEST_F(ExpressSimTest, TheCopyKeystrokesOpenTheDialogsAndPutTheRawMessageOnTheClipboard) {
  // The message holds an encoded From, a non-ASCII subject, every byte value except zero, and a
  // line that is a single dot. The clipboard comparison therefore checks that the source is passed
  // through unchanged.
  std::string raw = "From: =?utf-8?q?Z=C3=BC?= <z@example.com>\r\nSubject: Grüße\r\n\r\n";
  for (int b = 1; b < 256; ++b) raw += static_cast<char>(b);
  raw += "\r\n.\r\nend\r\n";
  {
    auto opened = sim::ExpressStore::openForIdentity(kIdentity);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE((*opened)->addMessage((*opened)->inbox(), "From: a@b\r\nSubject: first\r\n\r\nx\r\n"));
    ASSERT_TRUE((*opened)->addMessage((*opened)->inbox(), raw));
  }
  start();
  // Indexes start at zero, so 1 selects the raw message; the Properties title below confirms this.
  command("select 1");
  // alt+enter opens Properties, ctrl+tab moves to the next tab, and alt+m opens Message Source
  // from there.
  command("keys alt+enter");
  std::string windows = command("windows");
  EXPECT_THAT(windows, HasSubstr("\"#32770\" \"Grüße Properties\" active owned at 200,75\n"));
  EXPECT_THAT(windows, HasSubstr("\"SysTabControl32\" \"\" focus\n"));
  command("keys ctrl+tab");
  command("keys alt+m");
  windows = command("windows");
  EXPECT_THAT(windows, HasSubstr("\"#32770\" \"Details\"\n"));
  EXPECT_THAT(windows, HasSubstr("\"#32770\" \"Message Source\" active owned at 100,50\n"));
  EXPECT_THAT(windows, HasSubstr("\"Edit\" \"" + raw.substr(0, 20)));
  // Selecting all and copying puts the whole source on the clipboard, not just the first 20 bytes
  // shown in the check above.
  command("keys ctrl+a ctrl+c");
  {
    auto clipboard = Clipboard::open();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    auto text = (*clipboard)->text();
    ASSERT_TRUE(text && text->has_value());
    EXPECT_EQ(**text, raw);
  }
  // Two alt+f4 presses close Message Source and then Properties. Focus then returns to the message
  // list.
  command("keys alt+f4 alt+f4");
  windows = command("windows");
  EXPECT_THAT(windows, Not(HasSubstr("#32770")));
  EXPECT_THAT(windows, HasSubstr("\"Outlook Express Message List\" focus\n"));

  // Move To Folder: both messages to Deleted Items.
  command("select all");
  // ctrl+shift+v opens Move To Folder with focus in the folder tree. "pick" chooses the target and
  // enter confirms it.
  command("keys ctrl+shift+v");
  EXPECT_THAT(command("windows"), HasSubstr("\"SysTreeView32\" \"Folder List\" focus\n"));
  command("pick deleted items");
  command("keys enter");
  EXPECT_EQ(command("messages Inbox"), "");
  // Both messages keep their Inbox order, and the From header is listed still encoded.
  EXPECT_EQ(command("messages Deleted Items"), "first\ta@b\nGrüße\t=?utf-8?q?Z=C3=BC?= <z@example.com>\n");
  stop();
}

}  // namespace
}  // namespace ostrella::testing
