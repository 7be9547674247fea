// The stand-in mail program against the suite: an account redirected by the
// control panel fetches through the POP3 proxy from Dovecot, the stand-in
// engine tags spam on the way, and the rule the control panel writes moves
// it to the Spam folder.
#include <gtest/gtest.h>

#include "control/express_accounts.h"
#include "control/express_rule.h"
#include "sim/express/express_accounts.h"
#include "sim/express/express_store.h"
#include "sim/express/mail_rules.h"
#include "sim/express/pop3_fetch.h"
#include "tests/pop3/proxy_fixture.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {
namespace {

TEST(ExpressThroughProxyTest, RedirectedAccountFetchesThroughTheProxyAndTheRuleMovesTaggedMail) {
  TempDir dir;
  IsolatedSettings settings(dir.path());
  Pop3Server dovecot;
  FakeEngine engine;
  auto proxy = startProxy();

  const std::string good = "From: ann@friends.example\r\nSubject: Lunch\r\n\r\nAt noon? caf\xc3\xa9\r\n..\r\n";
  const std::string spam = "From: x@bad.example\r\nSubject: Deals\r\n\r\n" + std::string(kSpamMarker) + "\r\n";
  dovecot.deliver(good);
  dovecot.deliver(spam);

  // The mail program's identity, store and account, then the control
  // panel's start-up work: redirection and (once Spam exists) the rule.
  const std::string identity = "{50000000-0000-4000-8000-000000000001}";
  const std::string identityKey = "Identities\\" + identity;
  store(RootKey::kCurrentUser, identityKey + "\\" + std::string(sim::kExpressKey), "Store Root",
        (dir / "store").string());
  const std::string accountKey = identityKey + "\\" + std::string(sim::kAccountsKey) + "\\00000001";
  // By name: an account whose server is 127.0.0.1 already counts as
  // redirected and is left alone.
  store(RootKey::kCurrentUser, accountKey, "POP3 Server", "localhost");
  storeDword(RootKey::kCurrentUser, accountKey, "POP3 Port", dovecot.port());
  store(RootKey::kCurrentUser, accountKey, "POP3 User Name", "alice");
  auto opened = sim::ExpressStore::openForIdentity(identity);
  ASSERT_TRUE(opened) << opened.error().message;
  sim::ExpressStore& mail = **opened;
  auto spamFolder = mail.createFolder(mail.root(), "Spam");
  ASSERT_TRUE(spamFolder) << spamFolder.error().message;
  control::redirectExpressAccounts({"127.0.0.1", proxy->port()});
  control::setupExpressRule();

  auto accounts = sim::accountsOf(identity);
  ASSERT_TRUE(accounts) << accounts.error().message;
  ASSERT_EQ(accounts->size(), 1u);
  const sim::Pop3Account& account = (*accounts)[0];
  EXPECT_EQ(account.server, "127.0.0.1");
  EXPECT_EQ(account.port, proxy->port());
  EXPECT_EQ(account.user, "alice/localhost:" + std::to_string(dovecot.port()));
  sim::setAccountPassword(account.key, "secret");
  auto rules = sim::readMailRules(identity);
  ASSERT_TRUE(rules) << rules.error().message;

  auto fetched = sim::fetchAccount(account, mail, *rules);
  sim::clearAccountPasswords();
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->delivered.size(), 2u);
  EXPECT_EQ(fetched->movedByRules, 1u);

  const auto inbox = mail.messages(mail.inbox());
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(*mail.messageBytes(inbox[0].id), good);
  const auto caught = mail.messages(spamFolder->id);
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(*mail.messageBytes(caught[0].id), tagSubject(spam));
  EXPECT_EQ(engine.calls(), 2);
}

}  // namespace
}  // namespace ostrella::testing
