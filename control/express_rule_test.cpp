// The Outlook Express mail rule, against .reg fixtures and generated store
// files.
#include "control/express_rule.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "oe_engine/cls_utility_oe.h"
#include "tests/control/reg_fixture.h"

namespace ostrella::control {
namespace {

using testing::expectHiveMatches;
using testing::exportHive;
using testing::importFixture;

using testing::kFolderMarks;
using testing::kFoldersDbxOffset;
using testing::kSpamDbxOffset;
using testing::kSpamMarks;
using testing::writeStoreFile;

// Each test gets its own temporary folder, isolated settings and an OSTRELLA_TEST_STORE variable
// pointing at that folder's "store", so a fixture's Store Root can name
// "%OSTRELLA_TEST_STORE%/fresh" and reach the files made here.
class ExpressRuleTest : public ::testing::Test {
 protected:
  // The body runs after every member initialiser, so store_ already names the store folder when
  // the files are written.
  ExpressRuleTest() {
    internal::setProgramForTests("OstrellaControl");
    // "fresh" and "two" are complete stores; "nospam" lacks Spam.dbx;
    // "short" has a Spam.dbx that ends two bytes into the identifier.
    for (const char* store : {"fresh", "two", "nospam", "short"}) {
      // Each Folders.dbx holds the folder marks at kFoldersDbxOffset, room for eight identifier
      // bytes, and 100 bytes of padding after them.
      writeStoreFile(store_ / store / "Folders.dbx", kFoldersDbxOffset + 8 + 100, kFoldersDbxOffset, kFolderMarks);
    }
    for (const char* store : {"fresh", "two"}) {
      // Only "fresh" and "two" get a complete Spam.dbx: four identifier bytes at kSpamDbxOffset,
      // then 100 bytes of padding.
      writeStoreFile(store_ / store / "Spam.dbx", kSpamDbxOffset + 4 + 100, kSpamDbxOffset, kSpamMarks);
    }
    // Ends two bytes into the four-byte part, so only "\x11\x12" can be read and the last two
    // identifier bytes stay zero.
    writeStoreFile(store_ / "short" / "Spam.dbx", kSpamDbxOffset + 2, kSpamDbxOffset, kSpamMarks);
  }
  testing::TempDir dir_;
  // Declared after dir_ because it is built from dir_.path().
  testing::IsolatedSettings settings_{dir_.path()};
  std::filesystem::path store_ = dir_ / "store";
  // Restores the variable's earlier state when the fixture is destroyed.
  testing::ScopedEnv storeVar_{"OSTRELLA_TEST_STORE", store_.string()};
};

TEST_F(ExpressRuleTest, WritesTheRuleWhereTheSpamFolderExists) {
  // The fixture's identities and their Store Root values decide which ones get the rule.
  importFixture("rules.reg");
  setupExpressRule();
  expectHiveMatches("rules_set_up.reg");
}

// The second run finds the rule named "Ostrella" in each identity and must leave the exported hive
// byte for byte unchanged.
TEST_F(ExpressRuleTest, NeverWritesASecondRule) {
  importFixture("rules.reg");
  setupExpressRule();
  const std::string once = exportHive();
  setupExpressRule();
  EXPECT_EQ(exportHive(), once);
}

TEST_F(ExpressRuleTest, RuleValuesHaveTheirExactLengths) {
  importFixture("rules.reg");
  setupExpressRule();
  // The first mail rule ("000") of the fixture's first identity.
  const std::string rule =
      "Identities\\{10000000-0000-4000-8000-000000000001}\\" + std::string(kMailRulesKey) + "\\000";
  // getValue reports a read failure and a missing value separately, so both ok() and has_value()
  // are checked.
  auto criterion = testing::userHive().getValue(rule + "\\Criteria\\000", "Value");
  auto action = testing::userHive().getValue(rule + "\\Actions\\000", "Value");
  ASSERT_TRUE(criterion.ok() && criterion->has_value());
  ASSERT_TRUE(action.ok() && action->has_value());
  EXPECT_EQ((*criterion)->type, ValueType::kBinary);
  // The length 13 is given explicitly: ten tag characters plus three zeros, which a plain literal
  // would cut off at the first NUL.
  EXPECT_EQ((*criterion)->data, std::string("[Ostrella]\0\0\0", 13));
  EXPECT_EQ((*action)->type, ValueType::kBinary);
  // Twelve bytes: the eight from Folders.dbx followed by the four from Spam.dbx, in that order.
  EXPECT_EQ((*action)->data, std::string(kFolderMarks) + std::string(kSpamMarks));
}

// An empty Store Root gives an empty folder with no "/" added; a root already ending in "/" gets
// no second one.
TEST_F(ExpressRuleTest, StoreRootResolution) {
  const std::string identity = "{20000000-0000-4000-8000-000000000001}";
  const std::string key = "Identities\\" + identity + "\\" + std::string(kExpressKey);
  // Set and unset only for this test, so the cases do not depend on the machine's environment.
  testing::ScopedEnv other("OSTRELLA_OTHER", "/srv/other");
  testing::ScopedEnv unset("OSTRELLA_UNSET_VARIABLE", std::nullopt);
  struct {
    const char* storeRoot;
    std::string want;
  } cases[] = {
      {"", ""},
      {"/home/jane/store", "/home/jane/store/"},
      {"/home/jane/store/", "/home/jane/store/"},
      {"%OSTRELLA_TEST_STORE%/fresh", store_.string() + "/fresh/"},
      {"%OSTRELLA_OTHER%/a", "/srv/other/a/"},
      // The name lies between the first and the last "%": two references
      // make one name that is not set.
      {"%OSTRELLA_OTHER%/a/%OSTRELLA_OTHER%", "%OSTRELLA_OTHER%/a/%OSTRELLA_OTHER%/"},
      {"%OSTRELLA_UNSET_VARIABLE%/x", "%OSTRELLA_UNSET_VARIABLE%/x/"},
      {"/100%/x", "/100%/x/"},
  };
  // Every case overwrites the same Store Root value, so each one is resolved on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storeRoot);
    testing::store(RootKey::kCurrentUser, key, "Store Root", c.storeRoot);
    EXPECT_EQ(expressStoreFolder(identity), c.want);
  }
}

// "missing" names a folder the fixture never creates.
TEST_F(ExpressRuleTest, ReadSpamFolderIdNeedsBothFiles) {
  const std::string identity = "{20000000-0000-4000-8000-000000000002}";
  const std::string key = "Identities\\" + identity + "\\" + std::string(kExpressKey);
  struct {
    const char* store;
    bool found;
    std::string want;
  } cases[] = {
      {"fresh", true, std::string(kFolderMarks) + std::string(kSpamMarks)},
      {"short", true, std::string(kFolderMarks) + std::string("\x11\x12\0\0", 4)},
      {"nospam", false, ""},
      {"missing", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    testing::store(RootKey::kCurrentUser, key, "Store Root", (store_ / c.store).string());
    // Zeroed first, so the "short" case can show that bytes its file lacks stay zero.
    SpamFolderId id{};
    // ASSERT stops at the first wrong result, so no later case compares an identifier that was
    // never filled.
    ASSERT_EQ(readSpamFolderId(identity, id), c.found);
    if (c.found) {
      EXPECT_EQ(std::string(id.begin(), id.end()), c.want);
    }
  }
}

// The rule moves what the engine tags: its criterion is the very bytes the
// engine appends to a subject, then the three zeros of the stored value.
TEST_F(ExpressRuleTest, TheCriterionIsTheEnginesSubjectTag) {
  // The engine's reporting-service client is not needed to tag a subject.
  testing::ProxyFreeEnvironment noProxy;
  // Points the engine's gateway at port 1 on the loopback address, so building the engine contacts
  // no real service.
  testing::ScopedEnv gateway("OSTRELLA_GATEWAY", "http://127.0.0.1:1/unreachable?WSDL");
  oe::clsUtilityOE engine;
  const std::string before = "Subject: Hello\r\n\r\nbody\r\n";
  std::string mail = before;
  const std::string tagged = engine.updateSubject(mail);
  // at is 14, the length of "Subject: Hello"; the tagged subject must keep those 14 characters
  // unchanged.
  const std::size_t at = std::string_view("Subject: Hello").size();
  ASSERT_EQ(tagged.substr(0, at), before.substr(0, at));
  // The tag is whatever updateSubject put between the original subject and the end of that header
  // line.
  const std::string tag = tagged.substr(at, tagged.find("\r\n") - at);
  EXPECT_FALSE(tag.empty());
  // Checks the rule's criterion against the engine's own output rather than against a copy of the
  // tag.
  EXPECT_EQ(ruleCriterionBytes(), tag + std::string(3, '\0'));
}

}  // namespace
}  // namespace ostrella::control
