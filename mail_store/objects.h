// The mail program's object model over a Maildir++ store: Application,
// Namespace, Folder, Folders, Items, MailItem, Recipients, ContactItem.
// Each object is reached by member name (model_object.h); the C++ members
// below are for the code of this library and its tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail_store/maildir.h"
#include "mail_store/mime.h"
#include "mail_store/model_object.h"

namespace ostrella::mailstore {

namespace fs = std::filesystem;

// Where the store lies: the Maildir root (the Inbox) and the folder of
// vCard files that is the Contacts folder.
struct StoreConfig {
  fs::path root;
  fs::path contacts;
  // $OSTRELLA_MAILDIR (default ~/Maildir), $OSTRELLA_CONTACTS (default
  // ~/.local/share/contacts, or $XDG_DATA_HOME/contacts).
  static StoreConfig fromEnvironment();
};

// The default folders of GetDefaultFolder.
inline constexpr int kFolderSentMail = 5;
inline constexpr int kFolderInbox = 6;
inline constexpr int kFolderContacts = 10;

class MailFolder;

// Members: Name, EntryID, Items, Folders, Parent, DefaultItemType.
class MailFolder : public ModelObject, public std::enable_shared_from_this<MailFolder> {
 public:
  enum class Kind { kTop, kMail, kContacts };
  // `dirName`: "" for the Inbox, ".A" or ".A.B" for subfolders.
  MailFolder(std::shared_ptr<const StoreConfig> store, Kind kind, std::string dirName);

  Kind kind() const { return kind_; }
  const std::string& dirName() const { return dirName_; }
  fs::path path() const;
  std::string name() const;
  // Stable across runs: the hexadecimal form of the folder's place in the store.
  std::string entryId() const;
  std::shared_ptr<const StoreConfig> store() const { return store_; }
  // The parent folder; nullptr for the top of the store.
  std::shared_ptr<MailFolder> parent() const;
  std::vector<std::shared_ptr<MailFolder>> subfolders() const;
  // Creates subfolder `name` (no "." or "/" in it).
  Result<std::shared_ptr<MailFolder>> addFolder(std::string_view name);

 private:
  std::shared_ptr<const StoreConfig> store_;
  Kind kind_;
  std::string dirName_;
};

// Resolves an EntryID of a folder; nullptr when it names no existing folder.
std::shared_ptr<MailFolder> folderFromEntryId(std::shared_ptr<const StoreConfig> store, std::string_view entryId);

// A message of a mail folder, found by its file; after it is moved or
// deleted by anyone, every member fails with "The item has been moved or
// deleted.". The class and the read flag are read from the file name and
// the MIME structure; texts are read from the file at each use (a one-entry
// cache per thread keeps repeated reads of one message cheap), so holding
// many items holds no message texts.
class MailItem : public ModelObject, public std::enable_shared_from_this<MailItem> {
 public:
  MailItem(std::shared_ptr<MailFolder> folder, maildir::MessageFile file, std::string knownClass = {});
  // Members: EntryID, MessageClass, UnRead (read and set), Move(folder),
  // Recipients, Body, HTMLBody, Subject, Parent.
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override;

  const std::shared_ptr<MailFolder>& folder() const { return folder_; }
  fs::path path() const;
  const maildir::MessageFile& file() const { return file_; }
  std::string entryId() const;
  Result<std::string> messageClass();
  Result<bool> unread() const;
  Status setUnread(bool unread);
  // Moves the message into `target` (keeping its flags and, when free
  // there, its unique name) and returns the item there. This item then
  // names nothing.
  Result<std::shared_ptr<MailItem>> move(const std::shared_ptr<MailFolder>& target);
  // The parsed message (from the per-thread cache when unchanged).
  Result<std::shared_ptr<const ParsedMessage>> parsed() const;

 private:
  Status locate() const;
  std::shared_ptr<MailFolder> folder_;
  mutable std::mutex mu_;
  mutable maildir::MessageFile file_;  // follows renames by other readers
  std::optional<std::string> class_;
};

// Names the thread that store events (ItemAdd) are delivered on: `post`
// runs the function it is given there, later and without blocking (a host
// posts it to its user-interface thread). Process-wide; an empty function
// (the default) delivers them on the watcher thread.
void setEventThread(std::function<void(std::function<void()>)> post);

// The Items of a folder: a view counted from 1, optionally filtered
// (Restrict). Count reads the folder again; Item(i) takes the i-th of the
// last reading. Event "ItemAdd(item)": the folder is watched while anyone is
// hooked, and the event arrives through setEventThread; onItemAdd is the
// same for C++ callers, on the watcher thread.
class MailItems : public ModelObject,
                  public automation::EventSource,
                  public std::enable_shared_from_this<MailItems> {
 public:
  // A parsed Restrict filter: conditions joined by AND.
  struct Filter {
    std::optional<std::string> messageClass;  // compared without regard to case
    std::optional<bool> unread;
  };
  // Parses "[MessageClass] = 'IPM.NOTE' AND [Unread]=True" and its parts.
  static Result<Filter> parseFilter(std::string_view text);

  MailItems(std::shared_ptr<MailFolder> folder, std::optional<Filter> filter = std::nullopt);
  ~MailItems() override;

  std::int64_t count();
  Result<ObjectRef> item(std::int64_t index);
  Result<std::shared_ptr<MailItems>> restrict(std::string_view filter);

  // ItemAdd: calls `handler` on a watcher thread for every message that
  // arrives in the folder's new/ or cur/ (a delivery, or a move from
  // another folder); renames inside the folder (flag changes) are no
  // arrivals. Replaces an earlier handler; an empty one stops watching.
  Status onItemAdd(std::function<void(ObjectRef item)> handler);

 protected:
  // Starts watching when the first ItemAdd handler is hooked, stops when
  // the last is dropped.
  void adviseChanged(std::string_view event) override;

 private:
  // A message of the view; its class when the filter read it.
  struct Entry {
    maildir::MessageFile file;
    std::string messageClass;
  };
  bool matches(MailItem& item) const;
  std::vector<Entry> read() const;

  std::shared_ptr<MailFolder> folder_;
  std::optional<Filter> filter_;
  std::mutex mu_;
  std::vector<Entry> snapshot_;
  bool haveSnapshot_ = false;
  struct Watcher;
  static Result<std::unique_ptr<Watcher>> startWatcher(std::shared_ptr<MailFolder> folder,
                                                        std::function<void(ObjectRef item)> handler);
  // Raises ItemAdd for `item` on the event thread (or here without one).
  void deliverItemAdd(ObjectRef item);
  std::unique_ptr<Watcher> watcher_;
  std::mutex eventMu_;
  // Last, so it stops (joining its thread) before anything it uses goes.
  std::unique_ptr<Watcher> eventWatcher_;
};

// A vCard file of the Contacts folder. Members: Email1Address, FullName,
// MessageClass ("IPM.Contact"), EntryID.
class ContactItem : public ModelObject {
 public:
  explicit ContactItem(fs::path file);
  Result<std::string> email1Address() const;

 private:
  fs::path file_;
};

// The MAPI namespace. Members: GetDefaultFolder(n), GetFolderFromID(id),
// PickFolder, Folders. PickFolder asks the hook the host sets (nothing
// without one).
class MailNamespace : public ModelObject {
 public:
  explicit MailNamespace(std::shared_ptr<const StoreConfig> store);
  Result<std::shared_ptr<MailFolder>> defaultFolder(int which) const;
  void setPickFolderHook(std::function<ObjectRef()> hook);
  const std::shared_ptr<const StoreConfig>& store() const { return store_; }

 private:
  std::shared_ptr<const StoreConfig> store_;
  std::mutex mu_;
  std::function<ObjectRef()> pickFolder_;
};

// The application. Members: GetNamespace("MAPI"), Session.
class MailApplication : public ModelObject {
 public:
  explicit MailApplication(std::shared_ptr<const StoreConfig> store);
  const std::shared_ptr<MailNamespace>& mapiNamespace() const { return namespace_; }

 private:
  std::shared_ptr<MailNamespace> namespace_;
};

// The mail item inside a variant (nullptr when it holds something else).
std::shared_ptr<MailItem> mailItemOf(const Variant& v);
std::shared_ptr<MailFolder> mailFolderOf(const Variant& v);

}  // namespace ostrella::mailstore
