// The object model over Maildir++.
#include "mail_store/objects.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "platform/ascii.h"

namespace ostrella::mailstore {

namespace {

// This one message is used wherever a message file has vanished between calls.
Error gone() { return makeError(Error::Code::kNotFound, "The item has been moved or deleted."); }

// An unset variable and one set to "" both give the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// Two upper-case hex digits per byte, so the entry IDs built with this contain only 0-9 and A-F.
// For example, "A" becomes "41".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Lower-case digits are accepted. An odd length or any non-hex character gives nullopt, and ""
// gives "", which callers reject themselves.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto val = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = ascii::toUpper(c);
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Result<Variant> objectResult(ObjectRef o) { return Variant(std::move(o)); }

// The index goes through toInt32, so it is limited to 32 bits. It is widened so that the range
// checks compare against sizes without overflow.
Result<std::int64_t> indexOf(const Variant& v) {
  auto n = v.toInt32();
  if (!n) return n.error();
  return std::int64_t{*n};
}

// Recipients of a message: Count, Item(i) from 1; each Address and Name.
class Recipient : public ModelObject {
 public:
  explicit Recipient(std::string address) : address_(std::move(address)) {
    addProperty("Address", [this]() -> Result<Variant> { return Variant(address_); });
    // Only addresses are kept, so Name gives the address as well.
    addProperty("Name", [this]() -> Result<Variant> { return Variant(address_); });
  }

 private:
  std::string address_;
};

class Recipients : public ModelObject {
 public:
  explicit Recipients(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
    addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(addresses_.size())); });
    addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto i = indexOf(args[0]);
      if (!i) return i.error();
      // Indexes start at 1, so Item(1) is addresses_[0].
      if (*i < 1 || *i > static_cast<std::int64_t>(addresses_.size()))
        return makeError(Error::Code::kInvalidArgument, "Array index out of bounds.");
      return objectResult(std::make_shared<Recipient>(addresses_[static_cast<std::size_t>(*i - 1)]));
    });
  }

 private:
  std::vector<std::string> addresses_;
};

// A folder's subfolders: Count, Item(i or name), Add(name[, type]).
class FolderList : public ModelObject {
 public:
  explicit FolderList(std::shared_ptr<MailFolder> folder) : folder_(std::move(folder)) {
    addProperty("Count", [this]() -> Result<Variant> {
      return Variant(static_cast<std::int32_t>(folder_->subfolders().size()));
    });
    addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      // The directory is listed again on each call, so Count and Item reflect the disk at the
      // moment of the call and may disagree if folders change in between.
      const auto subs = folder_->subfolders();
      // A text argument is looked up by display name, the last dot segment, ignoring case. The
      // first match in sorted order wins.
      if (args[0].type() == Variant::Type::kString) {
        for (const auto& f : subs)
          if (ascii::equalsIgnoreCase(f->name(), args[0].asString())) return objectResult(f);
        return makeError(Error::Code::kNotFound, "The folder " + args[0].asString() + " does not exist.");
      }
      auto i = indexOf(args[0]);
      if (!i) return i.error();
      if (*i < 1 || *i > static_cast<std::int64_t>(subs.size()))
        return makeError(Error::Code::kInvalidArgument, "Array index out of bounds.");
      return objectResult(subs[static_cast<std::size_t>(*i - 1)]);
    });
    // The optional second argument, the folder type, is accepted but not used.
    addMethod("Add", 1, 2, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto name = args[0].toString();
      if (!name) return name.error();
      auto f = folder_->addFolder(*name);
      if (!f) return f.error();
      return objectResult(*f);
    });
  }

 private:
  std::shared_ptr<MailFolder> folder_;
};

// One parsed message per thread, keyed by file identity, so the several
// reads a check makes of one message parse it once.
struct ParseCache {
  // The cache key is the path plus device, inode, size and nanosecond mtime. A rename, a rewrite
  // or a replacement of the file changes one of them and forces a new parse.
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  // Shared, so a result already returned stays valid after the cache moves on to another message.
  std::shared_ptr<const ParsedMessage> parsed;
};

}  // namespace

StoreConfig StoreConfig::fromEnvironment() {
  const std::string home = envOr("HOME", "/");
  StoreConfig c;
  // With HOME unset, the root falls back to "//Maildir", and contacts to "//.local/share/contacts"
  // unless XDG_DATA_HOME is set.
  c.root = envOr("OSTRELLA_MAILDIR", home + "/Maildir");
  c.contacts = envOr("OSTRELLA_CONTACTS", envOr("XDG_DATA_HOME", home + "/.local/share") + "/contacts");
  return c;
}

// ---------------------------------------------------------------- folders

MailFolder::MailFolder(std::shared_ptr<const StoreConfig> store, Kind kind, std::string dirName)
    : store_(std::move(store)), kind_(kind), dirName_(std::move(dirName)) {
  // The lambdas capture `this`, so they are valid only while the folder lives. Items and Folders
  // call shared_from_this, so a MailFolder must be owned by a shared_ptr before they are read.
  addProperty("Name", [this]() -> Result<Variant> { return Variant(name()); });
  addProperty("EntryID", [this]() -> Result<Variant> { return Variant(entryId()); });
  addProperty("Items", [this]() -> Result<Variant> {
    return objectResult(std::make_shared<MailItems>(shared_from_this()));
  });
  addProperty("Folders", [this]() -> Result<Variant> {
    return objectResult(std::make_shared<FolderList>(shared_from_this()));
  });
  addProperty("Parent", [this]() -> Result<Variant> {
    auto p = parent();
    if (!p) return Variant();
    return objectResult(p);
  });
  addProperty("DefaultItemType", [this]() -> Result<Variant> {
    return Variant(std::int32_t{kind_ == Kind::kContacts ? 2 : 0});
  });
}

fs::path MailFolder::path() const {
  switch (kind_) {
    case Kind::kTop: return store_->root;
    case Kind::kContacts: return store_->contacts;
    // An empty dirName is the Inbox, which is the store root itself.
    case Kind::kMail: return dirName_.empty() ? store_->root : store_->root / dirName_;
  }
  return store_->root;
}

std::string MailFolder::name() const {
  switch (kind_) {
    case Kind::kTop: return "Mailbox";
    case Kind::kContacts: return "Contacts";
    case Kind::kMail: break;
  }
  if (dirName_.empty()) return "Inbox";
  // The part after the last dot. ".A.B" gives "B", and ".Sent Items" gives "Sent Items".
  return dirName_.substr(dirName_.rfind('.') + 1);
}

std::string MailFolder::entryId() const {
  switch (kind_) {
    case Kind::kTop: return hex("T");
    case Kind::kContacts: return hex("C");
    case Kind::kMail: break;
  }
  // A tag letter (T, C or F) followed, for mail folders, by the directory name, then hex-encoded.
  // folderFromEntryId undoes this.
  return hex("F" + dirName_);
}

std::shared_ptr<MailFolder> MailFolder::parent() const {
  switch (kind_) {
    case Kind::kTop: return nullptr;
    case Kind::kContacts: return std::make_shared<MailFolder>(store_, Kind::kTop, "");
    case Kind::kMail: break;
  }
  // ".A.B" has its last dot at 2 and gives ".A". ".A" has its dot at 0 and, like the Inbox, gives
  // the top.
  const std::size_t dot = dirName_.rfind('.');
  if (dirName_.empty() || dot == 0) return std::make_shared<MailFolder>(store_, Kind::kTop, "");
  std::string up = dirName_.substr(0, dot);
  // ".INBOX.X" lies under the Inbox.
  if (up == ".INBOX") up.clear();
  return std::make_shared<MailFolder>(store_, Kind::kMail, up);
}

std::vector<std::shared_ptr<MailFolder>> MailFolder::subfolders() const {
  std::vector<std::shared_ptr<MailFolder>> out;
  if (kind_ == Kind::kContacts) return out;
  // The top takes any first-level dot directory. The Inbox takes ".INBOX." children, and any other
  // folder takes its own name plus ".".
  std::string prefix = kind_ == Kind::kTop ? "." : (dirName_.empty() ? ".INBOX." : dirName_ + ".");
  // The Inbox is always listed first at the top, ahead of the sorted directories.
  if (kind_ == Kind::kTop) out.push_back(std::make_shared<MailFolder>(store_, Kind::kMail, ""));
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(store_->root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // "." equals the top's prefix and is skipped here. ".." leaves the rest ".", which the dot
    // test below skips.
    if (!n.starts_with(prefix) || n.size() == prefix.size()) continue;
    const std::string rest = n.substr(prefix.size());
    if (rest.find('.') != std::string::npos) continue;  // deeper
    // ".INBOX" is skipped at the top because its children belong to the Inbox, which is already
    // listed.
    if (kind_ == Kind::kTop && rest == "INBOX") continue;
    // Dot directories that are not Maildirs, such as other programs' data, are left out.
    if (!maildir::isMaildir(it->path())) continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) out.push_back(std::make_shared<MailFolder>(store_, Kind::kMail, n));
  return out;
}

Result<std::shared_ptr<MailFolder>> MailFolder::addFolder(std::string_view name) {
  if (kind_ == Kind::kContacts) return makeError(Error::Code::kInvalidArgument, "Cannot add a folder here.");
  // A dot would nest the folder one level deeper, and a slash or backslash would leave the root. A
  // leading "~" is refused as well.
  if (name.empty() || name.find_first_of("./\\") != std::string_view::npos || name.starts_with("~"))
    return makeError(Error::Code::kInvalidArgument, "The folder name is not valid: " + std::string(name));
  // A subfolder of the Inbox goes under ".INBOX.", the form that subfolders() and parent() map
  // back to the Inbox.
  std::string dir = kind_ == Kind::kTop ? "." + std::string(name)
                   : dirName_.empty() ? ".INBOX." + std::string(name)
                                      : dirName_ + "." + std::string(name);
  auto st = maildir::createMaildir(store_->root / dir);
  if (!st) {
    // kBusy from createMaildir means the directory already existed.
    if (st.error().code == Error::Code::kBusy)
      return makeError(Error::Code::kBusy, "Cannot create the folder. A folder named " + std::string(name) + " already exists.");
    return st.error();
  }
  return std::make_shared<MailFolder>(store_, Kind::kMail, dir);
}

std::shared_ptr<MailFolder> folderFromEntryId(std::shared_ptr<const StoreConfig> store, std::string_view entryId) {
  auto raw = unhex(entryId);
  // Every unusable ID gives null rather than an error; GetFolderFromID turns that into an empty
  // Variant.
  if (!raw || raw->empty()) return nullptr;
  if (*raw == "T") return std::make_shared<MailFolder>(store, MailFolder::Kind::kTop, "");
  if (*raw == "C") return std::make_shared<MailFolder>(store, MailFolder::Kind::kContacts, "");
  if ((*raw)[0] != 'F') return nullptr;
  std::string dir = raw->substr(1);
  // The directory must be "" (the Inbox), or start with '.' and contain no '/' and not be "." or
  // "..". That keeps the path one level inside the root.
  if (!dir.empty() && (dir[0] != '.' || dir.find('/') != std::string::npos || dir == "." || dir == ".."))
    return nullptr;
  auto folder = std::make_shared<MailFolder>(store, MailFolder::Kind::kMail, dir);
  // An ID that decodes well but names no existing Maildir is refused.
  if (!maildir::isMaildir(folder->path())) return nullptr;
  return folder;
}

// ---------------------------------------------------------------- items

MailItem::MailItem(std::shared_ptr<MailFolder> folder, maildir::MessageFile file, std::string knownClass)
    : folder_(std::move(folder)), file_(std::move(file)) {
  // An empty class leaves class_ unset, so messageClass reads the file when it is first asked.
  if (!knownClass.empty()) class_ = std::move(knownClass);
}

// Members by name without a per-object table: a cleanse holds every item
// of a folder at once, so an item must stay small.
Result<Variant> MailItem::invoke(std::string_view member, std::vector<Variant>& args) {
  auto is = [&](std::string_view name) { return ascii::equalsIgnoreCase(member, name); };
  auto text = [&](std::string ParsedMessage::*field) -> Result<Variant> {
    if (!args.empty()) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
    auto p = parsed();
    if (!p) return p.error();
    return Variant((**p).*field);
  };
  if (is("UnRead")) {
    if (args.empty()) {
      auto u = unread();
      if (!u) return u.error();
      return Variant(*u);
    }
    if (args.size() != 1) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
    auto b = args[0].toBool();
    if (!b) return b.error();
    if (auto st = setUnread(*b); !st) return st.error();
    return Variant();
  }
  if (is("Move")) {
    if (args.size() != 1) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
    auto target = mailFolderOf(args[0]);
    if (!target) return makeError(Error::Code::kInvalidArgument, "Object required: the destination folder");
    auto moved = move(target);
    if (!moved) return moved.error();
    return objectResult(*moved);
  }
  // Only UnRead and Move accept arguments. For the read-only members known here an argument is a
  // count error; any other name is "not supported".
  if (!args.empty()) {
    if (is("EntryID") || is("MessageClass") || is("Recipients") || is("Body") || is("HTMLBody") || is("Subject") || is("Parent"))
      return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
    return makeError(Error::Code::kNotFound, "Object doesn't support this property or method: " + std::string(member));
  }
  if (is("EntryID")) {
    // locate runs first, so an ID is only given for a message still in the folder. The ID uses the
    // unique part alone, so it survives flag renames.
    if (auto st = locate(); !st) return st.error();
    return Variant(entryId());
  }
  if (is("MessageClass")) {
    auto c = messageClass();
    if (!c) return c.error();
    return Variant(*c);
  }
  if (is("Recipients")) {
    auto p = parsed();
    if (!p) return p.error();
    return objectResult(std::make_shared<Recipients>((*p)->recipients));
  }
  if (is("Body")) return text(&ParsedMessage::body);
  if (is("HTMLBody")) return text(&ParsedMessage::htmlBody);
  if (is("Subject")) return text(&ParsedMessage::subject);
  if (is("Parent")) return objectResult(folder_);
  return makeError(Error::Code::kNotFound, "Object doesn't support this property or method: " + std::string(member));
}

fs::path MailItem::path() const {
  // locate, setUnread and move may rewrite file_ from another thread, so it is read under the
  // lock.
  std::lock_guard lock(mu_);
  return folder_->path() / file_.relativePath();
}

std::string MailItem::entryId() const {
  std::lock_guard lock(mu_);
  return hex("M" + folder_->dirName() + "/" + std::string(maildir::uniquePart(file_.name)));
}

// Finds the message again when another reader renamed it (its flags
// changed); fails when it left the folder.
Status MailItem::locate() const {
  std::lock_guard lock(mu_);
  struct stat st{};
  // The usual case: the file is still where it was last seen.
  if (::stat((folder_->path() / file_.relativePath()).c_str(), &st) == 0) return {};
  const std::string unique(maildir::uniquePart(file_.name));
  // cur/ is searched before new/, and the first file with the same unique part wins.
  for (const bool inNew : {false, true}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder_->path() / (inNew ? "new" : "cur"), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (maildir::uniquePart(n) == unique) {
        file_ = {inNew, n};
        return {};
      }
    }
  }
  return gone();
}

Result<std::shared_ptr<const ParsedMessage>> MailItem::parsed() const {
  // Being thread_local, the cache needs no lock. It holds one entry per thread, so alternating
  // between two messages parses each one again.
  thread_local ParseCache cache;
  if (auto st = locate(); !st) return st.error();
  const fs::path p = path();
  struct stat st{};
  // The file may move between locate and stat. That is reported as gone rather than retried.
  if (::stat(p.c_str(), &st) != 0) return gone();
  if (cache.parsed && cache.path == p && cache.dev == st.st_dev && cache.ino == st.st_ino && cache.size == st.st_size &&
      cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return cache.parsed;
  auto bytes = maildir::readFile(p);
  if (!bytes) return bytes.error();
  auto parsedMessage = std::make_shared<const ParsedMessage>(parseMessage(*bytes));
  // The cache is replaced only after a successful read. parseMessage itself never fails.
  cache = {p, st.st_dev, st.st_ino, st.st_size, st.st_mtim, parsedMessage};
  return parsedMessage;
}

// The class does not depend on flags, so the cached value survives renames. locate still runs
// first, so a vanished message fails even when its class is known.
Result<std::string> MailItem::messageClass() {
  if (auto st = locate(); !st) return st.error();
  {
    std::lock_guard lock(mu_);
    if (class_) return *class_;
  }
  // The file is read outside the lock. Two threads may both compute the class, and both store the
  // same value.
  auto bytes = maildir::readFile(path());
  if (!bytes) return bytes.error();
  std::string c = messageClassOf(*bytes);
  std::lock_guard lock(mu_);
  class_ = c;
  return c;
}

Result<bool> MailItem::unread() const {
  if (auto st = locate(); !st) return st.error();
  std::lock_guard lock(mu_);
  // Unread means there is no 'S' among the flags. A file in new/ has no flags, so it is always
  // unread.
  return maildir::flagsOf(file_.name).find('S') == std::string_view::npos;
}

Status MailItem::setUnread(bool unread) {
  if (auto st = locate(); !st) return st;
  std::lock_guard lock(mu_);
  // Any reader that sets a flag has seen the message: it goes to cur/.
  const maildir::MessageFile to{false, maildir::withFlag(file_.name, 'S', !unread)};
  // Nothing is done only when the name is unchanged and already in cur/. A message in new/ marked
  // unread still moves to cur/ and gains ":2,".
  if (to.name == file_.name && !file_.inNew) return {};
  const fs::path dir = folder_->path();
  if (::rename((dir / file_.relativePath()).c_str(), (dir / to.relativePath()).c_str()) != 0)
    return errno == ENOENT ? Status(gone()) : Status(makeError(std::string("cannot mark the item: ") + std::strerror(errno)));
  // file_ changes only after the rename succeeded, so a failed mark leaves the item pointing at
  // the real file.
  file_ = to;
  return {};
}

Result<std::shared_ptr<MailItem>> MailItem::move(const std::shared_ptr<MailFolder>& target) {
  // Only mail folders can receive; the top and the contacts folder are refused.
  if (!target || target->kind() != MailFolder::Kind::kMail)
    return makeError(Error::Code::kInvalidArgument, "The item cannot be moved into this folder.");
  if (auto st = locate(); !st) return st.error();
  std::lock_guard lock(mu_);
  const fs::path from = folder_->path() / file_.relativePath();
  maildir::MessageFile dest = file_;
  // A move into the same folder renames nothing and returns this item.
  if (target->path() == folder_->path()) return shared_from_this();
  auto st = maildir::renameNoReplace(from, target->path() / dest.relativePath());
  if (!st && st.error().code == Error::Code::kBusy) {
    // The unique name is taken there (a copy of this message): a new one.
    const std::string flags(maildir::flagsOf(dest.name));
    // The new name keeps the side (new/ or cur/) and the flags. For example, "old:2,S" in cur/
    // becomes "<fresh name>:2,S".
    dest.name = maildir::newUniqueName() + (dest.inNew ? "" : ":2," + flags);
    st = maildir::renameNoReplace(from, target->path() / dest.relativePath());
  }
  if (!st) return st.error();
  // This item keeps its old file_, so it later reports the message as gone. The returned item is
  // the one at the new place.
  auto moved = std::make_shared<MailItem>(target, dest);
  // The bytes are unchanged, so a known class carries over without reading the file again.
  moved->class_ = class_;
  return moved;
}

// ---------------------------------------------------------------- Items

// A watcher thread and its descriptors; the thread shares them, so a
// watcher stopped from its own thread (a handler that unhooks) is detached
// and ends by itself after the handler returns.
struct MailItems::Watcher {
  struct Shared {
    // Both descriptors are closed when the last holder of Shared goes, whether that is the Watcher
    // or its thread.
    int inotifyFd = -1;
    int stopFd = -1;
    std::atomic<bool> stopped{false};
    ~Shared() {
      if (inotifyFd >= 0) ::close(inotifyFd);
      if (stopFd >= 0) ::close(stopFd);
    }
  };
  // Shared ownership keeps the descriptors open for a detached thread after its Watcher is
  // destroyed.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread thread;
  ~Watcher() {
    // stopped is set before the wake-up, so the thread sees it either after poll returns or at the
    // check before each handler call.
    shared->stopped = true;
    if (shared->stopFd >= 0) {
      // Writing 1 to the eventfd makes it readable, which wakes the thread's poll.
      const std::uint64_t one = 1;
      (void)::write(shared->stopFd, &one, sizeof one);
    }
    if (!thread.joinable()) return;
    // A thread cannot join itself; the detached thread returns on its own once the handler that
    // stopped it returns.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
};

namespace {

// Guards the post function. Callers copy it out under the lock and call it without holding the
// lock.
std::mutex gEventThreadMu;
std::function<void(std::function<void()>)>& eventThreadPost() {
  static std::function<void(std::function<void()>)> post;
  return post;
}

}  // namespace

// An empty function means ItemAdd is raised directly on the watcher thread.
void setEventThread(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(gEventThreadMu);
  eventThreadPost() = std::move(post);
}

MailItems::MailItems(std::shared_ptr<MailFolder> folder, std::optional<Filter> filter)
    : folder_(std::move(folder)), filter_(std::move(filter)) {
  addProperty("Count", [this]() -> Result<Variant> {
    // Each Count reads the folder again and replaces the snapshot that Item uses.
    const std::int64_t n = count();
    // The automation layer carries 32-bit numbers; no folder holds more.
    return Variant(static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX)));
  });
  addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto i = indexOf(args[0]);
    if (!i) return i.error();
    // Item indexes the snapshot from the last Count, so indexes stay stable between Count and Item
    // even while mail arrives.
    auto o = item(*i);
    if (!o) return o.error();
    return objectResult(*o);
  });
  addMethod("Restrict", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto text = args[0].toString();
    if (!text) return text.error();
    auto r = restrict(*text);
    if (!r) return r.error();
    return objectResult(*r);
  });
}

MailItems::~MailItems() = default;

// Accepts conditions joined by " AND " (any case), for example "[MessageClass] = 'IPM.Note' AND
// [Unread] = False". If a property is given twice, the last condition wins.
Result<MailItems::Filter> MailItems::parseFilter(std::string_view text) {
  Filter f;
  std::string rest(text);
  std::vector<std::string> conditions;
  for (;;) {
    const std::size_t at = ascii::findIgnoreCase(rest, " AND ");
    // When no " AND " remains, `at` is npos and the whole remaining text becomes the last
    // condition.
    conditions.emplace_back(ascii::trimBlanks(rest.substr(0, at)));
    if (at == std::string::npos) break;
    rest = rest.substr(at + 5);
  }
  for (const auto& c : conditions) {
    const std::size_t open = c.find('['), close = c.find(']'), eq = c.find('=');
    // Each condition must start with '[', close it with ']', and have its '=' after the ']'.
    if (open != 0 || close == std::string::npos || eq == std::string::npos || eq < close)
      return makeError(Error::Code::kInvalidArgument, "Cannot parse condition. Error at \"" + c + "\".");
    const std::string prop = c.substr(1, close - 1);
    std::string value(ascii::trimBlanks(std::string_view(c).substr(eq + 1)));
    if (ascii::equalsIgnoreCase(prop, "MessageClass")) {
      if (value.size() < 2 || value.front() != '\'' || value.back() != '\'')
        return makeError(Error::Code::kInvalidArgument, "Cannot parse condition. Error at \"" + c + "\".");
      // Only the outer quotes are removed; there is no escaping inside.
      f.messageClass = value.substr(1, value.size() - 2);
    } else if (ascii::equalsIgnoreCase(prop, "Unread")) {
      if (ascii::equalsIgnoreCase(value, "True")) f.unread = true;
      else if (ascii::equalsIgnoreCase(value, "False")) f.unread = false;
      else return makeError(Error::Code::kInvalidArgument, "Cannot parse condition. Error at \"" + c + "\".");
    } else {
      return makeError(Error::Code::kInvalidArgument, "Unknown property: " + prop);
    }
  }
  return f;
}

bool MailItems::matches(MailItem& item) const {
  if (!filter_) return true;
  // Unread is tested first because it needs only the file name, while the class may need the file
  // read.
  if (filter_->unread) {
    auto u = item.unread();
    if (!u || *u != *filter_->unread) return false;
  }
  if (filter_->messageClass) {
    auto c = item.messageClass();
    if (!c || !ascii::equalsIgnoreCase(*c, *filter_->messageClass)) return false;
  }
  return true;
}

std::vector<MailItems::Entry> MailItems::read() const {
  std::vector<Entry> out;
  // A contacts folder lists every .vcf file, with its class fixed and sorted by name. The top
  // folder has no items.
  if (folder_->kind() == MailFolder::Kind::kContacts) {
    std::error_code ec;
    for (fs::directory_iterator it(folder_->path(), ec), end; !ec && it != end; it.increment(ec))
      if (ascii::equalsIgnoreCase(it->path().extension().string(), ".vcf"))
        out.push_back({{false, it->path().filename()}, "IPM.Contact"});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file.name < b.file.name; });
    return out;
  }
  if (folder_->kind() != MailFolder::Kind::kMail) return out;
  for (auto& f : maildir::listMessages(folder_->path())) {
    // Without a filter no message is opened; the class stays unknown until asked.
    if (!filter_) {
      out.push_back({std::move(f), {}});
      continue;
    }
    // A short-lived item lets the filter use the same locate, flag and class logic as real items.
    MailItem probe(folder_, f);
    if (!matches(probe)) continue;
    // The class is kept only when the filter required reading it. A failure stores "", which
    // leaves items made later to read it again.
    auto known = filter_->messageClass ? probe.messageClass() : Result<std::string>(std::string());
    out.push_back({std::move(f), known.valueOr("")});
  }
  return out;
}

std::int64_t MailItems::count() {
  // The slow directory and file reads run without the lock; only the swap is locked.
  auto files = read();
  std::lock_guard lock(mu_);
  snapshot_ = std::move(files);
  haveSnapshot_ = true;
  return static_cast<std::int64_t>(snapshot_.size());
}

Result<ObjectRef> MailItems::item(std::int64_t index) {
  std::unique_lock lock(mu_);
  // An Item before any Count builds the snapshot first. The lock is released meanwhile because
  // count takes mu_ itself.
  if (!haveSnapshot_) {
    lock.unlock();
    count();
    lock.lock();
  }
  if (index < 1 || index > static_cast<std::int64_t>(snapshot_.size()))
    return makeError(Error::Code::kInvalidArgument, "Array index out of bounds.");
  const auto& e = snapshot_[static_cast<std::size_t>(index - 1)];
  if (folder_->kind() == MailFolder::Kind::kContacts) return ObjectRef(std::make_shared<ContactItem>(folder_->path() / e.file.name));
  return ObjectRef(std::make_shared<MailItem>(folder_, e.file, e.messageClass));
}

Result<std::shared_ptr<MailItems>> MailItems::restrict(std::string_view text) {
  auto f = parseFilter(text);
  if (!f) return f.error();
  // A new collection on the same folder with its own snapshot. Its filter replaces this
  // collection's filter rather than combining with it.
  return std::make_shared<MailItems>(folder_, *f);
}

Status MailItems::onItemAdd(std::function<void(ObjectRef item)> handler) {
  std::unique_ptr<Watcher> old;
  {
    std::lock_guard lock(mu_);
    // The old watcher is taken out under the lock and destroyed outside it, because its
    // destruction joins a thread that may be inside the handler.
    old = std::move(watcher_);
  }
  old.reset();
  // An empty handler only stops watching.
  if (!handler) return {};
  auto w = startWatcher(folder_, std::move(handler));
  if (!w) return w.error();
  std::lock_guard lock(mu_);
  watcher_ = std::move(*w);
  return {};
}

void MailItems::adviseChanged(std::string_view event) {
  // Only ItemAdd is handled. A watcher is started or stopped so that it runs exactly when at least
  // one advise for ItemAdd is registered.
  if (!ascii::equalsIgnoreCase(event, "ItemAdd")) return;
  std::unique_ptr<Watcher> old;
  {
    std::lock_guard lock(eventMu_);
    const bool wanted = adviseCount("ItemAdd") > 0;
    // Already in the wanted state.
    if (wanted == static_cast<bool>(eventWatcher_)) return;
    if (wanted) {
      // A folder that cannot be watched (contacts, gone) raises nothing.
      auto w = startWatcher(folder_, [this](ObjectRef item) { deliverItemAdd(std::move(item)); });
      if (w) eventWatcher_ = std::move(*w);
      return;
    }
    old = std::move(eventWatcher_);
  }
  // Joined outside the lock: its thread may be raising to a handler that hooks.
}

void MailItems::deliverItemAdd(ObjectRef item) {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lock(gEventThreadMu);
    post = eventThreadPost();
  }
  // With no event thread set, the event is raised right here on the watcher thread.
  if (!post) {
    std::vector<Variant> args{Variant(std::move(item))};
    raise("ItemAdd", args);
    return;
  }
  // Nobody holds the collection any more: it is going, nothing to tell.
  std::weak_ptr<MailItems> weak = weak_from_this();
  // The weak pointer is checked now and again on the event thread, so a raise never reaches a
  // destroyed collection.
  if (weak.expired()) return;
  // The collection may be gone by the time the event thread runs this.
  post([weak, item = std::move(item)] {
    if (auto self = weak.lock()) {
      std::vector<Variant> args{Variant(item)};
      self->raise("ItemAdd", args);
    }
  });
}

Result<std::unique_ptr<MailItems::Watcher>> MailItems::startWatcher(std::shared_ptr<MailFolder> folder,
                                                                     std::function<void(ObjectRef item)> handler) {
  // When any step fails, the returned error destroys the Watcher; no thread has started, and
  // Shared closes the descriptors that did open.
  if (folder->kind() != MailFolder::Kind::kMail) return makeError(Error::Code::kInvalidArgument, "Only mail folders raise ItemAdd.");
  auto w = std::make_unique<Watcher>();
  auto shared = w->shared;
  shared->inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  shared->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (shared->inotifyFd < 0 || shared->stopFd < 0) return makeError(std::string("cannot watch the folder: ") + std::strerror(errno));
  const fs::path dir = folder->path();
  // Both directories watch creations, but only creations in new/ count as arrivals.
  const int wdNew = ::inotify_add_watch(shared->inotifyFd, (dir / "new").c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE);
  const int wdCur = ::inotify_add_watch(shared->inotifyFd, (dir / "cur").c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE);
  if (wdNew < 0 || wdCur < 0) return makeError("cannot watch " + dir.string() + ": " + std::strerror(errno));
  w->thread = std::thread([shared, wdNew, folder = std::move(folder), handler = std::move(handler)] {
    const int fd = shared->inotifyFd, stop = shared->stopFd;
    // A rename inside the folder (a flag change) shows as a pair of events
    // with one cookie; only a name that arrives from elsewhere is new.
    std::set<std::uint32_t> leaving;
    std::vector<std::pair<bool, std::string>> arrivals;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      // Waits without a timeout until events arrive or the stop eventfd is written.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping wins over pending events, which are then left unread.
      if (fds[1].revents || shared->stopped) return;
      arrivals.clear();
      std::vector<std::pair<std::uint32_t, std::size_t>> movedIn;  // cookie, index in arrivals
      for (;;) {
        // The descriptor is non-blocking, so this drains every queued event and ends when read
        // fails with EAGAIN.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Each record is the fixed header plus `len` bytes of padded name.
          p += sizeof(inotify_event) + ev->len;
          // Events with no name, or for dot files, are ignored.
          if (!ev->len || ev->name[0] == '.') continue;
          if (ev->mask & IN_MOVED_FROM) {
            leaving.insert(ev->cookie);
          } else if (ev->mask & IN_MOVED_TO) {
            movedIn.emplace_back(ev->cookie, arrivals.size());
            // The watch descriptor tells whether the name arrived in new/ or in cur/.
            arrivals.emplace_back(ev->wd == wdNew, ev->name);
          } else if ((ev->mask & IN_CREATE) && ev->wd == wdNew) {
            // A delivery that links its finished file into new/.
            arrivals.emplace_back(true, ev->name);
          }
        }
      }
      std::set<std::size_t> internal;
      // A MOVED_TO whose cookie was seen as MOVED_FROM, in this batch or an earlier one, is a
      // rename within the folder. That is why `leaving` persists across batches.
      for (auto& [cookie, index] : movedIn)
        if (leaving.erase(cookie)) internal.insert(index);
      // Moves out to other places never see a matching MOVED_TO, so the set is emptied once it
      // passes 1024 cookies.
      if (leaving.size() > 1024) leaving.clear();
      for (std::size_t i = 0; i < arrivals.size(); ++i) {
        if (internal.count(i)) continue;
        // A handler may have stopped this watcher (and its owner may be gone).
        if (shared->stopped) return;
        // Each arrival becomes a MailItem under the name it arrived with, and with its class
        // unknown.
        handler(std::make_shared<MailItem>(folder, maildir::MessageFile{arrivals[i].first, arrivals[i].second}));
      }
    }
  });
  return w;
}

// ---------------------------------------------------------------- contacts

ContactItem::ContactItem(fs::path file) : file_(std::move(file)) {
  addProperty("Email1Address", [this]() -> Result<Variant> {
    auto a = email1Address();
    if (!a) return a.error();
    return Variant(*a);
  });
  addProperty("FullName", [this]() -> Result<Variant> {
    auto bytes = maildir::readFile(file_);
    if (!bytes) return bytes.error();
    for (auto line : ascii::split(*bytes, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Matches "FN:Name" or "FN;params:Name" and returns the raw text after the first colon. A
      // card without FN gives "".
      if (ascii::findIgnoreCase(line, "FN") == 0 && line.size() > 2 && (line[2] == ':' || line[2] == ';'))
        return Variant(std::string(line.substr(line.find(':') + 1)));
    }
    return Variant(std::string());
  });
  addProperty("MessageClass", []() -> Result<Variant> { return Variant("IPM.Contact"); });
  // The tag "V" plus the file name, hex-encoded like the other entry IDs.
  addProperty("EntryID", [this]() -> Result<Variant> { return Variant(hex("V" + file_.filename().string())); });
}

Result<std::string> ContactItem::email1Address() const {
  auto bytes = maildir::readFile(file_);
  if (!bytes) return bytes.error();
  for (auto line : ascii::split(*bytes, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "EMAIL:addr" or "EMAIL;TYPE=work:addr" (any group prefix "item1.").
    const std::size_t dot = line.find('.');
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // A dot counts as a group prefix only before the colon, so a dot in the address is ignored.
    // For example, "item1.EMAIL;TYPE=work:a@b" gives the name "EMAIL;TYPE=work" and then "EMAIL".
    if (dot != std::string_view::npos && dot < colon) name = name.substr(dot + 1);
    name = name.substr(0, name.find(';'));
    // A line without a colon never matches. The first EMAIL line wins, and a card without one
    // gives "".
    if (colon != std::string_view::npos && ascii::equalsIgnoreCase(name, "EMAIL"))
      return std::string(ascii::trimBlanks(line.substr(colon + 1)));
  }
  return std::string();
}

// ---------------------------------------------------------------- namespace

MailNamespace::MailNamespace(std::shared_ptr<const StoreConfig> store) : store_(std::move(store)) {
  addMethod("GetDefaultFolder", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto n = args[0].toInt32();
    if (!n) return n.error();
    // The number is passed to defaultFolder, which knows only the Inbox, the sent mail and the
    // contacts constants.
    auto f = defaultFolder(*n);
    if (!f) return f.error();
    return objectResult(*f);
  });
  addMethod("GetFolderFromID", 1, 2, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto id = args[0].toString();
    if (!id) return id.error();
    // The optional second argument is not used. An unusable ID gives an empty Variant, not an
    // error.
    auto f = folderFromEntryId(store_, *id);
    if (!f) return Variant();
    return objectResult(f);
  });
  addMethod("PickFolder", 0, 0, [this](std::vector<Variant>&) -> Result<Variant> {
    std::function<ObjectRef()> hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied under the lock and called without it, so it may take time or call back
      // into this namespace.
      hook = pickFolder_;
    }
    if (!hook) return Variant();
    auto o = hook();
    if (!o) return Variant();
    return objectResult(o);
  });
  addProperty("Folders", [this]() -> Result<Variant> {
    // Each read builds a fresh top-level folder, whose list starts with the Inbox.
    return objectResult(std::make_shared<FolderList>(std::make_shared<MailFolder>(store_, MailFolder::Kind::kTop, "")));
  });
}

Result<std::shared_ptr<MailFolder>> MailNamespace::defaultFolder(int which) const {
  switch (which) {
    case kFolderInbox: {
      auto f = std::make_shared<MailFolder>(store_, MailFolder::Kind::kMail, "");
      if (!maildir::isMaildir(f->path())) return makeError(Error::Code::kNotFound, "No mail store at " + f->path().string());
      return f;
    }
    case kFolderSentMail:
      // ".Sent" is preferred over ".Sent Items" when both exist.
      for (const char* dir : {".Sent", ".Sent Items"}) {
        auto f = std::make_shared<MailFolder>(store_, MailFolder::Kind::kMail, dir);
        if (maildir::isMaildir(f->path())) return f;
      }
      return makeError(Error::Code::kNotFound, "The store has no Sent Items folder.");
    case kFolderContacts: {
      std::error_code ec;
      if (!fs::is_directory(store_->contacts, ec))
        return makeError(Error::Code::kNotFound, "No contacts folder at " + store_->contacts.string());
      return std::make_shared<MailFolder>(store_, MailFolder::Kind::kContacts, "");
    }
    default:
      return makeError(Error::Code::kInvalidArgument, "No default folder " + std::to_string(which));
  }
}

void MailNamespace::setPickFolderHook(std::function<ObjectRef()> hook) {
  std::lock_guard lock(mu_);
  pickFolder_ = std::move(hook);
}

MailApplication::MailApplication(std::shared_ptr<const StoreConfig> store)
    : namespace_(std::make_shared<MailNamespace>(std::move(store))) {
  addMethod("GetNamespace", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto type = args[0].toString();
    if (!type) return type.error();
    // Only "MAPI" is known, in any case; each call returns the same namespace object.
    if (!ascii::equalsIgnoreCase(*type, "MAPI")) return makeError(Error::Code::kInvalidArgument, "Unknown namespace " + *type);
    return objectResult(namespace_);
  });
  addProperty("Session", [this]() -> Result<Variant> { return objectResult(namespace_); });
}

std::shared_ptr<MailItem> mailItemOf(const Variant& v) {
  if (v.type() != Variant::Type::kObject) return nullptr;
  // Gives null for non-objects and for objects of any other type.
  return std::dynamic_pointer_cast<MailItem>(v.asObject());
}

std::shared_ptr<MailFolder> mailFolderOf(const Variant& v) {
  if (v.type() != Variant::Type::kObject) return nullptr;
  return std::dynamic_pointer_cast<MailFolder>(v.asObject());
}

}  // namespace ostrella::mailstore
