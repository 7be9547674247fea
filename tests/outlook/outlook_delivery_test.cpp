// ItemAdd for mail delivered by Dovecot's own delivery agent into the
// Maildir that the object model reads.
#include <mutex>

#include "mail_store/objects.h"
#include "tests/outlook/outlook_fixture.h"
#include "tests/support/pop3_server.h"

namespace ostrella::testing {
namespace {

// Delivers two messages with Dovecot's dovecot-lda into alice's Maildir on a test POP3 server,
// then checks that ItemAdd on the inbox items reported both, in delivery order.
TEST(OutlookDelivery, ItemAddForMailDeliveredByDovecotLda) {
  Pop3Server server;
  auto store = std::make_shared<mailstore::StoreConfig>();
  store->root = server.maildir("alice");
  mailstore::MailNamespace ns(store);
  auto items = std::make_shared<mailstore::MailItems>(*ns.defaultFolder(mailstore::kFolderInbox));
  // The callback may run on another thread, so both vectors are guarded by `mu`.
  std::mutex mu;
  std::vector<std::string> senders;
  std::vector<std::string> classes;
  ASSERT_TRUE(items->onItemAdd([&](ObjectRef item) {
    auto safe = automation::createObject("Redemption.SafeMailItem");
    std::string from;
    // If the SafeMailItem can't be created or taking the item fails, an empty sender is recorded
    // instead.
    if (safe && (*safe)->call("Item", {Variant(item)})) from = (*safe)->call("Fields", {std::int32_t{0x0C1F001E}})->toString().valueOr("");
    std::lock_guard lock(mu);
    senders.push_back(from);
    classes.push_back(item->call("MessageClass")->toString().valueOr("?"));
  }));
  outlook::registerOutlookUtilClasses();
  for (const char* from : {"first@example.net", "second@example.net"}) {
    auto r = runCommand({"/usr/lib/dovecot/dovecot-lda", "-c", server.configFile().string(), "-d", "alice", "-f", from},
                        message(from, "delivered by the LDA"));
    // A nonzero exit fails the test, printing the agent's error text and the server log.
    ASSERT_EQ(r.status, 0) << r.err << server.logText();
  }
  // Waits until both callbacks have run; the log is printed if they don't.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return senders.size() == 2;
  })) << server.logText();
  std::lock_guard lock(mu);
  EXPECT_EQ(senders, (std::vector<std::string>{"first@example.net", "second@example.net"}));
  EXPECT_EQ(classes, (std::vector<std::string>{"IPM.Note", "IPM.Note"}));
  EXPECT_EQ(items->count(), 2);
}

}  // namespace
}  // namespace ostrella::testing
