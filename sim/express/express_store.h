// The stand-in mail program's message store: one folder on disk per
// identity holding a tree of mail folders, the messages of each, and the
// store files other programs read identifiers from ("Folders.dbx" with the
// store's 8-byte id, "<Name>.dbx" with each folder's 4-byte id).
//
// Layout of a store folder:
//   Folders.dbx              store id at bytes 9404..9411
//   <Name>.dbx               one per mail folder, folder id (little-endian)
//                            at bytes 9952..9955
//   folders.index            the folder tree (ids, parents, names, files)
//   mail/<folder id>/<message id>[-R].eml
//                            one file per message, bytes as received;
//                            "-R" marks a read message
//
// One process owns a store at a time; nothing here locks against another.
// An ExpressStore object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::sim {

using StoreId = std::array<std::uint8_t, 8>;
using FolderId = std::uint32_t;
using MessageId = std::uint64_t;
// A folder as a mail rule names it: the store id, then the folder id
// (little-endian), the way the store files hold them.
using FolderRef = std::array<std::uint8_t, 12>;

// Below an identity's key: the mail program's own settings, with the
// "Store Root" value that names the store folder.
inline constexpr std::string_view kExpressKey = "Software\\Microsoft\\Outlook Express\\5.0";
inline constexpr std::string_view kStoreRootValue = "Store Root";

inline constexpr std::string_view kLocalFolders = "Local Folders";
inline constexpr std::string_view kInbox = "Inbox";
inline constexpr std::string_view kOutbox = "Outbox";
inline constexpr std::string_view kSentItems = "Sent Items";
inline constexpr std::string_view kDeletedItems = "Deleted Items";
inline constexpr std::string_view kDrafts = "Drafts";

// Where the identifiers sit in the store files.
inline constexpr std::size_t kStoreIdOffset = 9404;
inline constexpr std::size_t kFolderIdOffset = 9952;
inline constexpr std::size_t kStoreFileSize = 9956;

struct FolderInfo {
  FolderId id = 0;
  FolderId parent = 0;  // 0 for the root, "Local Folders"
  std::string name;     // as created; lookups ignore ASCII case
  std::string file;     // its store file's name ("Inbox.dbx")
};

struct MessageInfo {
  MessageId id = 0;
  FolderId folder = 0;
  bool read = false;
};

// Returns the store folder of `identity`: its "Store Root" with a "%NAME%"
// reference expanded from the environment (an unset variable stays as
// written). kNotFound when the identity has no "Store Root";
// kInvalidArgument when it is not an absolute path after expansion.
Result<std::filesystem::path> identityStoreFolder(std::string_view identity);

class ExpressStore {
 public:
  // Opens the store in `folder`, making it (folder 0700, Folders.dbx with a
  // fresh random store id, the default folders) when the folder holds none.
  // Fails when the folder holds store files but no index of this program,
  // rather than overwrite them.
  static Result<std::unique_ptr<ExpressStore>> open(const std::filesystem::path& folder);
  // Opens (or makes) the store of `identity` at its "Store Root".
  static Result<std::unique_ptr<ExpressStore>> openForIdentity(std::string_view identity);

  const std::filesystem::path& folder() const { return folder_; }
  const StoreId& storeId() const { return storeId_; }

  // The root, "Local Folders".
  FolderId root() const { return root_; }
  // The default folder `name` directly below the root (kInbox, ...).
  FolderId defaultFolder(std::string_view name) const;
  FolderId inbox() const { return defaultFolder(kInbox); }

  // Every folder, parents before their children, siblings in creation order.
  std::vector<FolderInfo> folders() const;
  std::optional<FolderInfo> folder(FolderId id) const;
  // The child of `parent` named `name` (ASCII case ignored).
  std::optional<FolderInfo> findChild(FolderId parent, std::string_view name) const;
  // The first folder in folders() order named `name` (ASCII case ignored).
  std::optional<FolderInfo> findFolder(std::string_view name) const;

  // Makes a folder below `parent` and writes its store file. Refuses an
  // empty name, one holding "/" or a zero byte, "." and "..", and a name a
  // sibling already has (ASCII case ignored). The store file is "<name>.dbx",
  // or "<name> (2).dbx" and so on when another folder's file (or
  // Folders.dbx) has that name already.
  Result<FolderInfo> createFolder(FolderId parent, std::string_view name);

  // The 12 bytes a rule names the folder by.
  FolderRef folderRef(FolderId id) const;
  // The folder a rule's 12 bytes name; nullopt for another store's id or an
  // unknown folder id.
  std::optional<FolderId> folderByRef(const FolderRef& ref) const;

  // Stores `bytes` exactly as given as a new unread message of `folder`.
  // Message ids grow with each message and are never reused.
  Result<MessageId> addMessage(FolderId folder, std::string_view bytes);
  // The messages of `folder` in the order they were added.
  std::vector<MessageInfo> messages(FolderId folder) const;
  std::optional<MessageInfo> message(MessageId id) const;
  // The bytes of a message, exactly as added.
  Result<std::string> messageBytes(MessageId id) const;
  // Moves a message into `to`; its id and read state stay.
  Status moveMessage(MessageId id, FolderId to);
  Status setRead(MessageId id, bool read);
  // Removes a message for good.
  Status removeMessage(MessageId id);

  ~ExpressStore();
  ExpressStore(const ExpressStore&) = delete;
  ExpressStore& operator=(const ExpressStore&) = delete;

 private:
  explicit ExpressStore(std::filesystem::path folder);
  Status make();
  Status load();
  Status saveIndex() const;
  Result<FolderInfo> addFolder(FolderId parent, std::string_view name);
  std::optional<std::filesystem::path> messageFile(MessageId id) const;
  std::filesystem::path mailFolder(FolderId id) const;

  std::filesystem::path folder_;
  StoreId storeId_{};
  FolderId root_ = 0;
  FolderId nextFolder_ = 1;
  MessageId nextMessage_ = 1;
  std::vector<FolderInfo> folders_;  // in creation order
};

}  // namespace ostrella::sim
