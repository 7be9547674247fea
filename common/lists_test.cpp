// The list-merge rule and the start-up clean-up of the safe and blocked lists.
#include "common/lists.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

TEST(MergeListEntry, AppendsUnlessAnEqualEntryIsThere) {
  struct {
    const char* list;
    const char* entry;
    const char* want;
  } cases[] = {
      {"", "a@x", "a@x"},
      {"a@x", "a@x", "a@x"},                      // one entry, equal
      {"a@x", "A@x", "a@x^A@x"},                  // case-sensitive
      {"a@x", "b@x", "a@x^b@x"},                  // one entry: appended
      {"ba@x", "a@x", "ba@x^a@x"},                // one entry: only equality counts
      {"a@x^b@x", "b@x", "a@x^b@x"},              // present after a "^"
      {"a@x^b@x", "a@x", "a@x^b@x"},              // present before a "^"
      {"a@x^b@x", "c@x", "a@x^b@x^c@x"},
      // Part of another entry is not present: the blocked list matches whole
      // addresses, so "ss@company.example" must get its own entry.
      {"a@x^bc@x", "b", "a@x^bc@x^b"},
      {"xa@x^b@x", "a@x", "xa@x^b@x^a@x"},
      {"boss@company.example^z@y", "ss@company.example", "boss@company.example^z@y^ss@company.example"},
      {"a@x^b@x^c@x", "b@x", "a@x^b@x^c@x"},
      {"a@x", "", "a@x"},                         // an empty entry is never added
      {"a@x^b@x", "", "a@x^b@x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " + " + c.entry);
    EXPECT_EQ(mergeListEntry(c.list, c.entry), c.want);
  }
}

TEST(ListTests, SafeListTakesWholeEntriesBlockedListWholeAddresses) {
  enum Rule { kSafe, kBlocked, kDomains };
  struct {
    Rule test;
    const char* list;
    const char* address;
    bool want;
  } cases[] = {
      // Safe list: the address contains an entry.
      {kSafe, "friend@example.org", "friend@example.org", true},
      {kSafe, "friend@example.org", "FRIEND@Example.ORG", true},
      {kSafe, "x^Friend@Example.org^y", "friend@example.org", true},
      {kSafe, "example.org", "x@example.org", true},  // a domain entry accepts its addresses
      {kSafe, "zz^b.ex", "A@B.EXAMPLE", true},
      // ... but a fragment of the list's text is no safe sender.
      {kSafe, "friend@example.org", "o", false},
      {kSafe, "friend@example.org", "@", false},
      {kSafe, "friend@example.org", "e.org", false},
      {kSafe, "friend@example.org^other@example.net", "org^other", false},
      {kSafe, "friend@example.org", "", false},
      {kSafe, "", "friend@example.org", false},
      // An empty entry is contained in every address: it matches nobody.
      {kSafe, "a@b.example^^c@d.example", "someone@else.example", false},
      {kSafe, "^friend@x.example", "someone@else.example", false},
      {kSafe, "friend@x.example^", "someone@else.example", false},
      {kSafe, "^", "someone@else.example", false},
      // Blocked list: the address equals an entry.
      {kBlocked, "boss@company.example", "boss@company.example", true},
      {kBlocked, "boss@company.example", "BOSS@Company.Example", true},
      {kBlocked, "a@x^Boss@Company.example^b@y", "boss@company.example", true},
      {kBlocked, "boss@company.example", "ss@company.example", false},
      {kBlocked, "boss@company.example", "boss@company.exam", false},
      {kBlocked, "a@x^boss@company.example", "x^boss", false},
      {kBlocked, "company.example", "boss@company.example", false},  // a domain blocks no address
      {kBlocked, "boss@company.example", "", false},
      {kBlocked, "a@x^^b@y^", "", false},
      {kBlocked, "a@x^^b@y^", "x@y.example", false},
      // Reported domains: an entry occurs in the text.
      {kDomains, "SPAM.EXAMPLE", "go to www.spam.example today", true},
      {kDomains, "zzz^Spam-Links.Net", "https://bad.spam-links.net/y", true},
      {kDomains, "^^OTHER.EXAMPLE^", "any body", false},
      {kDomains, "", "any body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.address);
    // For kDomains the address field serves as the text searched.
    const bool got = c.test == kSafe      ? isOnSafeList(c.list, c.address)
                     : c.test == kBlocked ? isOnBlockedList(c.list, c.address)
                                          : anyListEntryIn(c.list, c.address);
    EXPECT_EQ(got, c.want);
  }
}

class CleanseTest : public ::testing::Test {
 protected:
  // The program name set here is the one the failure test expects in its log tag.
  void SetUp() override { internal::setProgramForTests("OstrellaControl"); }
  testing::TempDir dir_;
  testing::IsolatedSettings isolated_{dir_.path()};
};

// The four settings are rewritten in every case. cleanse lower-cases both lists, then mends the
// blocked list's separators, then drops protected and own addresses, then mends the safe list. One
// replaceAll pass turns "^^^" into "^^". pop_back drops just one character, so "a@x^ " keeps its
// "^". A list is saved lower-cased only when some step changed it, which is why "A@x^b@x" keeps
// its capital.
TEST_F(CleanseTest, MendsSeparatorsAndProtectedAddresses) {
  struct {
    const char* name;
    const char* black;
    const char* white;
    const char* secondary;
    const char* own;
    const char* wantBlack;
    const char* wantWhite;
  } cases[] = {
      {"doubled then trailing separator", "a@x^^b@x^", "", "", "", "a@x^b@x", ""},
      {"three separators become two", "a@x^^^b@x", "", "", "", "a@x^^b@x", ""},
      {"trailing blank entry", "a@x^ ", "", "", "", "a@x^", ""},
      {"protected middle entry", "a@x^P@me^c@x", "", "p@me", "", "a@x^c@x", ""},
      {"protected address inside a longer one stays", "xp@me^c@x", "", "p@me", "", "xp@me^c@x", ""},
      {"own address removed", "me@home^c@x", "", "", "ME@home", "c@x", ""},
      {"empty own and protected entries change nothing", "A@x^b@x", "", "^", "", "A@x^b@x", ""},
      {"safe list mended too", "", "S@x^^t@x^", "", "", "", "s@x^t@x"},
      {"both protected lists at once", "a@x^q@me^p@me", "", "q@me^p@me", "", "a@x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::store(settings::BlackList, c.black);
    testing::store(settings::WhiteList, c.white);
    testing::store(settings::SeconaryEmailList, c.secondary);
    testing::store(settings::EmailAddress, c.own);
    cleanseSafeListAndBlockedList();
    EXPECT_EQ(testing::stored(settings::BlackList), c.wantBlack);
    EXPECT_EQ(testing::stored(settings::WhiteList), c.wantWhite);
  }
}

TEST_F(CleanseTest, ListsNeedingNoChangeKeepTheirCaseAndAreNotWritten) {
  // The value is stored with a terminating zero (8 bytes). Because neither list needs a change,
  // nothing is saved, and both the raw bytes and the upper case survive, since lowering only
  // touches cleanse's copies.
  ASSERT_TRUE(testing::userHive().setValue(kSettingsKey, "BlackList", Value{ValueType::kSz, std::string("A@X^B@x\0", 8)}));
  testing::store(settings::WhiteList, "Mixed@Case");
  cleanseSafeListAndBlockedList();
  // Stored bytes untouched, terminating zero included.
  EXPECT_EQ(testing::userHive().getValue(kSettingsKey, "BlackList")->value().data, std::string("A@X^B@x\0", 8));
  EXPECT_EQ(testing::stored(settings::WhiteList), "Mixed@Case");
}

// The first failing read ends cleanse, and the wrapper then writes one line tagged
// "<program>.main.cleanseSafeListAndBlockedList"; the test checks the last line the sink received.
TEST_F(CleanseTest, FailureWritesItsLineAndStops) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    testing::BrokenSettings broken;
    cleanseSafeListAndBlockedList();
  }
  setLogSink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("|OstrellaControl.main.cleanseSafeListAndBlockedList | "), std::string::npos)
      << lines.back();
}

// "B.COM" is appended after a "^", and re-adding "A.COM" finds an equal entry, so the stored list
// stays "A.COM^B.COM".
TEST_F(CleanseTest, AddListEntryMergesInPlace) {
  testing::store(settings::DomainBlackList, "A.COM");
  ASSERT_TRUE(addListEntry(settings::DomainBlackList, "B.COM"));
  ASSERT_TRUE(addListEntry(settings::DomainBlackList, "A.COM"));
  EXPECT_EQ(testing::stored(settings::DomainBlackList), "A.COM^B.COM");
}

}  // namespace
}  // namespace ostrella
