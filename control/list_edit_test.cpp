// Whole-entry edits of a stored list, without windows.
#include "control/list_edit.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace ostrella::control {
namespace {

// Each case pairs a stored value with its pieces: "^" alone gives two empty entries and a trailing
// "^" adds an empty last entry, so a value with n separators always splits into n + 1 pieces,
// while "" gives none at all.
TEST(ListEditTest, PiecesKeepEmptyOnes) {
  const struct {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}}, {"a", {"a"}}, {"a^^b", {"a", "", "b"}}, {"^", {"", ""}}, {"a^", {"a", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(listPieces(c.value), c.want);
  }
}

TEST(ListEditTest, ReplaceAndRemoveTouchWholeEntriesOnly) {
  const struct {
    const char* list;
    const char* entry;
    const char* replaced;  // entry -> "N"
    const char* removed;
  } cases[] = {
      {"a@x.example^x.example", "x.example", "a@x.example^N", "a@x.example"},
      {"x.example^a@x.example", "x.example", "N^a@x.example", "a@x.example"},
      {"a^A", "a", "N^A", "A"},
      {"a^b^a", "a", "N^b^N", "b"},
      {"a", "a", "N", ""},
      {"a^^b", "", "a^N^b", "a^b"},
      {"a^b", "c", "a^b", "a^b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.entry);
    EXPECT_EQ(replaceListEntry(c.list, c.entry, "N"), c.replaced);
    EXPECT_EQ(removeListEntries(c.list, {c.entry}), c.removed);
  }
}

// Runs against settings isolated under a temporary directory, so the stored BlackList starts as
// "a^b" and each step checks the stored value after one transaction, including a replace whose old
// entry is absent, which appends the new one at the end.
TEST(ListEditTest, StoredEditsKeepWhatOthersAdded) {
  testing::TempDir dir;
  testing::IsolatedSettings isolated(dir.path());
  testing::store(settings::BlackList, "a^b");
  ASSERT_TRUE(addStoredEntry(settings::BlackList, "c").ok());
  ASSERT_TRUE(addStoredEntry(settings::BlackList, "c").ok());  // not doubled
  EXPECT_EQ(testing::stored(settings::BlackList), "a^b^c");
  ASSERT_TRUE(replaceStoredEntry(settings::BlackList, "b", "B").ok());
  EXPECT_EQ(testing::stored(settings::BlackList), "a^B^c");
  // The old entry is gone (another program removed it): the new one is added.
  ASSERT_TRUE(replaceStoredEntry(settings::BlackList, "gone", "new").ok());
  EXPECT_EQ(testing::stored(settings::BlackList), "a^B^c^new");
  // Removing two entries in one call keeps the rest in their stored order.
  ASSERT_TRUE(removeStoredEntries(settings::BlackList, {"a", "new"}).ok());
  EXPECT_EQ(testing::stored(settings::BlackList), "B^c");
}

}  // namespace
}  // namespace ostrella::control
