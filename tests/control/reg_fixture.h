// Registry state for the control panel's tests: .reg fixtures in, the hive
// exported as .reg text out, compared with expected files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/hive.h"
#include "platform/reg_file.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {

inline std::filesystem::path controlFixture(const std::string& name) {
  return sourceDir() / "tests" / "control" / "fixtures" / name;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Imports a fixture into the process's hive.
inline void importFixture(const std::string& name) {
  const Status imported = importRegFile(testing::userHive(), controlFixture(name));
  ASSERT_TRUE(imported.ok()) << imported.error().message;
}

// The whole hive as .reg text.
inline std::string exportHive() {
  auto text = exportRegText(testing::userHive(), "");
  EXPECT_TRUE(text.ok()) << text.error().message;
  return text.ok() ? *text : std::string();
}

// Deletes every key named "Restore" below `path`.
inline void deleteRestoreKeys(Registry& hive, const std::string& path) {
  auto names = hive.subKeys(path);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string child = path.empty() ? name : path + "\\" + name;
    if (name == "Restore")
      ASSERT_TRUE(hive.deleteKey(child).ok());
    else
      deleteRestoreKeys(hive, child);
  }
}

// Compares the exported hive with an expected file; with
// OSTRELLA_UPDATE_GOLDEN=1 in the environment the file is rewritten instead,
// for a reviewer to read the difference in version control.
inline void expectHiveMatches(const std::string& expectedName) {
  const std::string actual = exportHive();
  const std::filesystem::path expected = controlFixture(expectedName);
  if (const char* update = std::getenv("OSTRELLA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(expected, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, readFile(expected)) << "expected file " << expected;
}

// Offsets of the Spam folder identifier's bytes in the two store files.
inline constexpr std::size_t kFoldersDbxOffset = 9404;
inline constexpr std::size_t kSpamDbxOffset = 9952;

// Writes a store file of `size` bytes: 0xEE filler, and `marks` from
// `offset` on.
inline void writeStoreFile(const std::filesystem::path& file, std::size_t size, std::size_t offset,
                           std::string_view marks) {
  std::filesystem::create_directories(file.parent_path());
  std::string bytes(size, '\xEE');
  for (std::size_t i = 0; i < marks.size() && offset + i < size; ++i) bytes[offset + i] = marks[i];
  std::ofstream(file, std::ios::binary) << bytes;
}

inline constexpr std::string_view kFolderMarks = "\x01\x02\x03\x04\xF5\xF6\xF7\xF8";
inline constexpr std::string_view kSpamMarks = "\x11\x12\x13\x14";

// An identity's store folder: Folders.dbx always, Spam.dbx when `withSpam`.
inline void writeExpressStore(const std::filesystem::path& folder, bool withSpam) {
  writeStoreFile(folder / "Folders.dbx", kFoldersDbxOffset + 108, kFoldersDbxOffset, kFolderMarks);
  if (withSpam) writeStoreFile(folder / "Spam.dbx", kSpamDbxOffset + 104, kSpamDbxOffset, kSpamMarks);
}

}  // namespace ostrella::testing
