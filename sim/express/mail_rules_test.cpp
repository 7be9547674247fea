// Mail rules: the matcher by tables, and the rule exactly as the control
// panel writes it, read back and applied.
#include "sim/express/mail_rules.h"

#include <gtest/gtest.h>

#include "common/suite.h"
#include "control/express_rule.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace ostrella::sim {
namespace {

// The rule reader and the control panel's writer must name the same registry key for mail rules;
// if they differ, the build fails instead of a test.
static_assert(kMailRulesKey == control::kMailRulesKey);

// Each case pairs raw message bytes with the subject expected. The header name matches in any
// case, and leading spaces and tabs are dropped. Only the first Subject line counts, and an
// "X-Subject" line does not. A continuation line is joined on with its own spaces, so "folded"
// plus "  on[Ostrella]" gives "folded  on[Ostrella]". A Subject after the blank line belongs to
// the body, bare LF line ends work, and a header with no blank line still yields its last line.
TEST(MessageSubjectTest, FirstSubjectLineOfTheHeader) {
  struct {
    std::string message;
    std::string want;
  } cases[] = {
      {"From: a@b\r\nSubject: Hello\r\n\r\nbody\r\n", "Hello"},
      {"subject:Hello[Ostrella]\r\n\r\n", "Hello[Ostrella]"},
      {"SUBJECT: \t spaced\r\n\r\n", "spaced"},
      {"Subject: first\r\nSubject: second\r\n\r\n", "first"},
      {"Subject: folded\r\n  on[Ostrella]\r\nTo: x\r\n\r\n", "folded  on[Ostrella]"},
      {"From: a@b\r\n\r\nSubject: in the body\r\n", ""},
      {"X-Subject: not it\r\nSubject: it\r\n\r\n", "it"},
      {"Subject: bare LF\n\nbody\n", "bare LF"},
      {"No header end\r\nSubject: last\r\n", "last"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(messageSubject(c.message), c.want);
  }
}

// Gives an enabled (by default) rule with one subject-contains criterion and no actions, so its
// name is the only thing a match can report.
MailRule subjectRule(std::string name, std::string text, bool enabled = true) {
  MailRule rule;
  rule.name = std::move(name);
  rule.enabled = enabled;
  rule.criteria.push_back({kCriterionSubjectContains, std::move(text)});
  return rule;
}

TEST(RuleMatchTest, FirstEnabledRuleWhoseCriteriaAllMatchWins) {
  MailRule unknownCriterion = subjectRule("unknown", "Hello");
  unknownCriterion.criteria.push_back({99, "x"});
  MailRule noCriteria;
  noCriteria.name = "empty";
  noCriteria.enabled = true;
  // The list is ordered so that each earlier rule must fail for its own reason before "tag" or
  // "hello" is tried. "off" is disabled. "unknown" has a type-99 criterion that never matches,
  // even though its Hello criterion does. "empty" has no criteria, and "blank" has an empty text;
  // neither counts as a match. Because "tag" comes before "hello", a subject holding both words
  // reports "tag".
  const std::vector<MailRule> rules = {
      subjectRule("off", "Hello", false), unknownCriterion, noCriteria, subjectRule("blank", ""),
      subjectRule("tag", "[Ostrella]"),   subjectRule("hello", "hello"),
  };
  struct {
    std::string message;
    const char* want;  // the winning rule's name, or nullptr
  } cases[] = {
      {"Subject: Hello\r\n\r\n", "hello"},
      {"Subject: Hello[Ostrella]\r\n\r\n", "tag"},
      {"Subject: hello [OSTRELLA]\r\n\r\n", "tag"},  // ASCII case ignored
      {"Subject: HeLLo w\xc3\xb6rld\r\n\r\n", "hello"},
      {"Subject: nothing\r\n\r\nHello [Ostrella] in the body\r\n", nullptr},
      {"From: x\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const MailRule* got = firstMatchingRule(rules, c.message);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->name, c.want);
    }
  }
}

class ControlPanelRuleTest : public ::testing::Test {
 protected:
  // The store root for this identity is pointed at the temporary directory in the isolated
  // settings, and then the store is opened through that identity. A failure throws from the
  // constructor, so gtest reports the test as failed.
  ControlPanelRuleTest() {
    testing::store(RootKey::kCurrentUser, "Identities\\" + identity_ + "\\" + std::string(kExpressKey), "Store Root",
                   (dir_ / "store").string());
    auto store = ExpressStore::openForIdentity(identity_);
    if (!store) throw std::runtime_error(store.error().message);
    store_ = std::move(*store);
  }
  // Declared before settings_, whose initializer reads dir_.path(). Members are built in
  // declaration order, so swapping the two lines would read a directory not yet made.
  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  std::string identity_ = "{40000000-0000-4000-8000-000000000001}";
  std::unique_ptr<ExpressStore> store_;
};

TEST_F(ControlPanelRuleTest, TaggedMessagesGoToSpamAndOthersStayInTheInbox) {
  // Spam exists before the control panel writes its rule, and the rule read back must carry that
  // folder's reference as its move target.
  auto spam = store_->createFolder(store_->root(), "Spam");
  ASSERT_TRUE(spam);
  control::setupExpressRule();
  auto rules = readMailRules(identity_);
  ASSERT_TRUE(rules) << rules.error().message;
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].name, "Ostrella");
  ASSERT_EQ((*rules)[0].criteria.size(), 1u);
  EXPECT_EQ((*rules)[0].criteria[0].value, suite::kSubjectTag);
  EXPECT_EQ(moveTarget((*rules)[0]), store_->folderRef(spam->id));

  // Only the subject decides. The tag in the body alone leaves the message in the Inbox, and so
  // does a message without a subject.
  struct {
    std::string message;
    FolderId want;
  } cases[] = {
      {"From: a@b\r\nSubject: Cheap pills[Ostrella]\r\n\r\nbody\r\n", spam->id},
      {"From: a@b\r\nSubject: Lunch?\r\n\r\nbody [Ostrella]\r\n", store_->inbox()},
      {"From: a@b\r\n\r\nno subject\r\n", store_->inbox()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(destinationFolder(*rules, *store_, c.message), c.want);
  }
}

TEST_F(ControlPanelRuleTest, ARuleNamingAnUnknownFolderLeavesTheMessageInTheInbox) {
  auto spam = store_->createFolder(store_->root(), "Spam");
  ASSERT_TRUE(spam);
  control::setupExpressRule();
  auto rules = readMailRules(identity_);
  ASSERT_TRUE(rules && rules->size() == 1);
  const std::string tagged = "Subject: x[Ostrella]\r\n\r\n";
  struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"unknown folder id", std::string(reinterpret_cast<const char*>(store_->storeId().data()), 8) +
                                std::string("\x77\x77\x00\x00", 4)},
      {"another store", std::string(8, '\x01') + std::string(reinterpret_cast<const char*>(
                                                                 store_->folderRef(spam->id).data() + 8),
                                                             4)},
      {"too short", std::string(11, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case alters one action value on a fresh copy, so the untouched rules can still be
    // checked at the end.
    auto changed = *rules;
    changed[0].actions[0].value = c.value;
    EXPECT_EQ(destinationFolder(changed, *store_, tagged), store_->inbox());
  }
  // The unaltered rule still reaches Spam, which shows that the Inbox results above come from the
  // altered values alone.
  EXPECT_EQ(destinationFolder(*rules, *store_, tagged), spam->id);
}

TEST_F(ControlPanelRuleTest, RulesFollowTheOrderListAndSkipDisabledOnes) {
  auto spam = store_->createFolder(store_->root(), "Spam");
  auto other = store_->createFolder(store_->root(), "Other");
  ASSERT_TRUE(spam && other);
  control::setupExpressRule();  // rule 000, to Spam
  // A rule of the user's, 001, moving the same messages elsewhere, listed
  // first; and a disabled one, 002.
  const std::string mail = "Identities\\" + identity_ + "\\" + std::string(kMailRulesKey);
  const FolderRef otherRef = store_->folderRef(other->id);
  // Both extra rules match the same subject text in lower case, stored as 11 binary bytes with a
  // trailing NUL, and both move to Other. 001 is enabled and 002 disabled. "x[Ostrella]" reaching
  // Other in the cases below shows that case is ignored and the NUL is not part of the text.
  for (const char* key : {"001", "002"}) {
    const std::string rule = mail + "\\" + key;
    testing::store(RootKey::kCurrentUser, rule, "Name", key);
    testing::storeDword(RootKey::kCurrentUser, rule, "Enabled", std::string(key) == "001" ? 1 : 0);
    testing::storeDword(RootKey::kCurrentUser, rule + "\\Criteria\\000", "Type", kCriterionSubjectContains);
    ASSERT_TRUE(testing::userHive().setValue(rule + "\\Criteria\\000", "Value",
                                             Value{ValueType::kBinary, std::string("[ostrella]\0", 11)}));
    testing::storeDword(RootKey::kCurrentUser, rule + "\\Actions\\000", "Type", kActionMoveToFolder);
    ASSERT_TRUE(testing::userHive().setValue(
        rule + "\\Actions\\000", "Value",
        Value{ValueType::kBinary, std::string(reinterpret_cast<const char*>(otherRef.data()), otherRef.size())}));
  }
  const std::string tagged = "Subject: x[Ostrella]\r\n\r\n";
  struct {
    const char* order;
    FolderId want;
  } cases[] = {
      {"000 001 002", spam->id},
      {"002 001 000", other->id},
      {"002 000", spam->id},
      {"002", store_->inbox()},
      {"007 001", other->id},  // a listed name without a key is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    // Order is rewritten for each case and the rules are read again, so each read sees only that
    // case's order.
    testing::store(RootKey::kCurrentUser, mail, "Order", c.order);
    auto rules = readMailRules(identity_);
    ASSERT_TRUE(rules) << rules.error().message;
    EXPECT_EQ(destinationFolder(*rules, *store_, tagged), c.want);
  }
}

}  // namespace
}  // namespace ostrella::sim
