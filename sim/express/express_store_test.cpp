// The message store: its default tree, the store files the control panel
// reads identifiers from, persistence, and folder names that would become
// unsafe file names.
#include "sim/express/express_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "control/express_accounts.h"
#include "control/express_rule.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace ostrella::sim {
namespace {

namespace fs = std::filesystem;

// The mail program and the control panel must name the same keys.
static_assert(kExpressKey == control::kExpressKey);

// Reads the whole file in binary mode so CR LF pairs and high bytes come back unchanged; a file
// that cannot be opened reads as an empty string, so the size checks that follow fail instead of
// reading past the end.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects only the entries directly in `folder` into a set, so two listings compare equal
// regardless of directory order and any file added between them shows up.
std::set<std::string> fileNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Reports a failed open as a non-fatal failure and hands back nullptr, so the caller's ASSERT_TRUE
// on the pointer is what stops the test.
std::unique_ptr<ExpressStore> openStore(const fs::path& folder) {
  auto store = ExpressStore::open(folder);
  if (!store) ADD_FAILURE() << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// Each test gets its own temporary directory; `folder_` names a "store" subfolder that does not
// exist yet, so open() makes a fresh store unless a test creates the folder first.
class ExpressStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path folder_ = dir_ / "store";
};

TEST_F(ExpressStoreTest, NewStoreHasTheDefaultTreeAndItsStoreFiles) {
  auto store = openStore(folder_);
  ASSERT_TRUE(store);
  std::vector<std::string> names;
  // folders() lists parents before children and siblings in creation order, so the root comes
  // first, then the five defaults in the order the store made them.
  for (const auto& f : store->folders()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Local Folders", "Inbox", "Outbox", "Sent Items", "Deleted Items",
                                             "Drafts"}));

  const std::string folders = fileBytes(folder_ / "Folders.dbx");
  ASSERT_GE(folders.size(), kStoreFileSize);
  // The 8 bytes at kStoreIdOffset must be exactly the id the object reports, byte for byte.
  EXPECT_EQ(folders.substr(kStoreIdOffset, 8),
            std::string(reinterpret_cast<const char*>(store->storeId().data()), 8));
  EXPECT_NE(folders.substr(kStoreIdOffset, 8), std::string(8, '\0'));

  std::set<std::string> ids;
  for (const auto& f : store->folders()) {
    // The root has no store file of its own, so only the five default folders are checked here.
    if (f.id == store->root()) continue;
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.file, f.name + ".dbx");
    const std::string bytes = fileBytes(folder_ / f.file);
    ASSERT_GE(bytes.size(), kStoreFileSize);
    const FolderRef ref = store->folderRef(f.id);
    // Bytes 8..11 of the 12-byte reference are the folder id in the same little-endian form the
    // folder's store file holds at kFolderIdOffset.
    EXPECT_EQ(bytes.substr(kFolderIdOffset, 4), std::string(reinterpret_cast<const char*>(ref.data()) + 8, 4));
    ids.insert(bytes.substr(kFolderIdOffset, 4));
    EXPECT_EQ(store->folderByRef(ref), f.id);
  }
  // Five distinct 4-byte ids means no two default folders share an id.
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(store->folder(store->inbox())->name, "Inbox");
}

TEST_F(ExpressStoreTest, ControlPanelReadsTheSpamFolderIdOfTheStore) {
  testing::IsolatedSettings settings(dir_.path());
  testing::ScopedEnv var("OSTRELLA_EXPRESS_STORE", dir_.path().string());
  const std::string identity = "{30000000-0000-4000-8000-000000000001}";
  // The value uses a "%NAME%" reference, so it expands to dir_/store, the same path as folder_.
  testing::store(RootKey::kCurrentUser, "Identities\\" + identity + "\\" + std::string(kExpressKey), "Store Root",
                 "%OSTRELLA_EXPRESS_STORE%/store");
  auto store = ExpressStore::openForIdentity(identity);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ((*store)->folder(), folder_);

  control::SpamFolderId read{};
  // Before any folder named Spam exists, the control panel finds no id to read.
  EXPECT_FALSE(control::readSpamFolderId(identity, read));  // no Spam folder yet
  auto spam = (*store)->createFolder((*store)->root(), "Spam");
  ASSERT_TRUE(spam) << spam.error().message;
  ASSERT_TRUE(control::readSpamFolderId(identity, read));
  // The 12 bytes the control panel reads from the store files must match folderRef(), which ties
  // both programs to the same offsets.
  EXPECT_EQ(read, (*store)->folderRef(spam->id));
}

TEST_F(ExpressStoreTest, StoreRootIsExpandedAndMustBeAbsolute) {
  testing::IsolatedSettings settings(dir_.path());
  testing::ScopedEnv var("OSTRELLA_EXPRESS_STORE", "/srv/mail");
  testing::ScopedEnv unset("OSTRELLA_UNSET_VARIABLE", std::nullopt);
  const std::string identity = "{30000000-0000-4000-8000-000000000002}";
  const std::string key = "Identities\\" + identity + "\\" + std::string(kExpressKey);
  struct {
    std::optional<std::string> storeRoot;
    std::string want;  // "" for an error
    Error::Code code;
  } cases[] = {
      {"/home/u/store", "/home/u/store", {}},
      {"%OSTRELLA_EXPRESS_STORE%/id1", "/srv/mail/id1", {}},
      {"%OSTRELLA_UNSET_VARIABLE%/id1", "", Error::Code::kInvalidArgument},
      {"relative/store", "", Error::Code::kInvalidArgument},
      {std::nullopt, "", Error::Code::kNotFound},
  };
  // All cases write the same "Store Root" value in turn; the missing-value case comes last because
  // it deletes the value the earlier cases set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storeRoot.value_or("(missing)"));
    if (c.storeRoot) {
      testing::store(RootKey::kCurrentUser, key, "Store Root", *c.storeRoot);
    } else {
      ASSERT_TRUE(testing::userHive().deleteValue(key, "Store Root"));
    }
    auto got = identityStoreFolder(identity);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

TEST_F(ExpressStoreTest, ReopenedStoreHasTheSameFoldersMessagesAndIds) {
  auto store = openStore(folder_);
  ASSERT_TRUE(store);
  auto spam = store->createFolder(store->root(), "Spam");
  auto sub = store->createFolder(store->inbox(), "Lists");
  ASSERT_TRUE(spam && sub);
  // The explicit length keeps the embedded zero byte, which a constructor taking a plain C string
  // would stop at.
  const std::string eightBit("Subject: caf\xc3\xa9\r\n\r\n\x80\xff\0body\r\n.\r\n", 26);
  auto first = store->addMessage(store->inbox(), "Subject: one\r\n\r\nfirst\r\n");
  auto second = store->addMessage(store->inbox(), eightBit);
  auto third = store->addMessage(store->inbox(), "Subject: three\r\n\r\nthird\r\n");
  ASSERT_TRUE(first && second && third);
  // After these three steps the Inbox holds only the third message (read), Spam holds the second
  // (unread), and the first is gone.
  ASSERT_TRUE(store->moveMessage(*second, spam->id));
  ASSERT_TRUE(store->setRead(*third, true));
  ASSERT_TRUE(store->removeMessage(*first));
  const auto foldersBefore = store->folders();
  const StoreId idBefore = store->storeId();
  // Destroying the object first means the reopened store can only know what was written to disk.
  store.reset();

  auto reopened = openStore(folder_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->storeId(), idBefore);
  const auto foldersAfter = reopened->folders();
  ASSERT_EQ(foldersAfter.size(), foldersBefore.size());
  for (std::size_t i = 0; i < foldersAfter.size(); ++i) {
    SCOPED_TRACE(foldersAfter[i].name);
    EXPECT_EQ(foldersAfter[i].id, foldersBefore[i].id);
    EXPECT_EQ(foldersAfter[i].parent, foldersBefore[i].parent);
    EXPECT_EQ(foldersAfter[i].name, foldersBefore[i].name);
    EXPECT_EQ(foldersAfter[i].file, foldersBefore[i].file);
  }
  const auto inbox = reopened->messages(reopened->inbox());
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].id, *third);
  EXPECT_TRUE(inbox[0].read);
  const auto inSpam = reopened->messages(spam->id);
  ASSERT_EQ(inSpam.size(), 1u);
  EXPECT_EQ(inSpam[0].id, *second);
  EXPECT_FALSE(inSpam[0].read);
  // The 8-bit bytes and the zero byte must survive the round trip through the message file.
  EXPECT_EQ(*reopened->messageBytes(*second), eightBit);

  // Ids are never handed out twice, not even that of a removed message.
  auto later = reopened->addMessage(reopened->inbox(), "x\r\n");
  ASSERT_TRUE(later);
  // The first message was removed, yet the new id is still above the third, so the id counter
  // itself is persisted rather than derived from the messages left.
  EXPECT_GT(*later, *third);
  auto laterFolder = reopened->createFolder(reopened->root(), "Later");
  ASSERT_TRUE(laterFolder);
  for (const auto& f : foldersBefore) EXPECT_NE(laterFolder->id, f.id);
  // Messages keep their insertion order in the listing.
  auto fourth = reopened->addMessage(reopened->inbox(), "y\r\n");
  ASSERT_TRUE(fourth);
  const auto listed = reopened->messages(reopened->inbox());
  ASSERT_EQ(listed.size(), 3u);
  // Expected listing order is third, later, fourth: insertion order, not id order or read state.
  EXPECT_EQ(listed[1].id, *later);
  EXPECT_EQ(listed[2].id, *fourth);
}

TEST_F(ExpressStoreTest, FolderNamesThatWouldBeUnsafeFileNamesAreRefused) {
  auto store = openStore(folder_);
  ASSERT_TRUE(store);
  const auto before = fileNames(folder_);
  struct {
    std::string name;
  } cases[] = {{""}, {"a/b"}, {"/etc"}, {".."}, {"."}, {"../escape"}, {std::string("Sp\0am", 5)},
               {"INBOX"},  // a sibling's name, case ignored
               {std::string(300, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name.substr(0, 20) + "\"");
    auto made = store->createFolder(store->root(), c.name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, Error::Code::kInvalidArgument);
  }
  // A refused name must leave no file behind in the store folder.
  EXPECT_EQ(fileNames(folder_), before);
  EXPECT_EQ(store->folders().size(), 6u);
}

// The first case works because the sibling-name check applies only within one parent, while store
// file names are compared against every folder's file with case ignored.
TEST_F(ExpressStoreTest, NamesCompareWithoutCaseButKeepTheirSpellingAndFilesNeverClash) {
  auto store = openStore(folder_);
  ASSERT_TRUE(store);
  const std::string storeFile = fileBytes(folder_ / "Folders.dbx");
  auto spam = store->createFolder(store->root(), "SPAM");
  ASSERT_TRUE(spam);
  ASSERT_TRUE(store->findFolder("Spam"));
  EXPECT_EQ(store->findFolder("Spam")->id, spam->id);
  EXPECT_EQ(store->findFolder("spam")->name, "SPAM");
  // The lookup ignores case but returns the folder as created.
  EXPECT_EQ(store->findChild(store->root(), "inbox")->id, store->inbox());

  struct {
    std::string name;
    std::string wantFile;
  } cases[] = {
      {"spam", "spam (2).dbx"},       // below the Inbox, but SPAM.dbx is taken
      {"Folders", "Folders (2).dbx"},  // never the store's own file
      {"...", "....dbx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = store->createFolder(store->inbox(), c.name);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->file, c.wantFile);
    EXPECT_TRUE(fs::exists(folder_ / c.wantFile));
  }
  // Creating a folder named "Folders" must not overwrite the store's own file.
  EXPECT_EQ(fileBytes(folder_ / "Folders.dbx"), storeFile);
}

// A Folders.dbx filled with bytes of another program, with no index beside it, makes open() fail
// without writing to the file.
TEST_F(ExpressStoreTest, ForeignStoreFilesAreLeftUntouched) {
  fs::create_directories(folder_);
  const std::string foreign(kStoreFileSize, '\x5a');
  std::ofstream(folder_ / "Folders.dbx", std::ios::binary) << foreign;
  auto store = ExpressStore::open(folder_);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message.find("left untouched"), std::string::npos);
  EXPECT_EQ(fileBytes(folder_ / "Folders.dbx"), foreign);
}

}  // namespace
}  // namespace ostrella::sim
