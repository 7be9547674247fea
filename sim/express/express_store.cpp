// The message store on disk.
#include "sim/express/express_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "common/settings.h"
#include "platform/ascii.h"
#include "platform/unique_fd.h"

namespace ostrella::sim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFoldersFile = "Folders.dbx";
constexpr std::string_view kIndexFile = "folders.index";
// The index's first line must equal this exactly, or load reports the file as damaged.
constexpr std::string_view kIndexMagic = "express-sim store 1";
constexpr std::string_view kMailFolder = "mail";
// A read message's file carries this mark before the suffix, so changing read state is a rename:
// message 12 is "12.eml" unread and "12-R.eml" read.
constexpr std::string_view kReadMark = "-R";
constexpr std::string_view kMessageSuffix = ".eml";
// Only the identifiers matter to other programs; the header tells a reader
// with a hex viewer whose file this is.
constexpr std::string_view kStoreFileMagic = "express-sim store file\r\n";

// The identities key, as the mail program spells it.
constexpr std::string_view kIdentitiesKey = "Identities";

// make creates these below the root, in this order, only for a brand-new store.
constexpr std::string_view kDefaultFolders[] = {kInbox, kOutbox, kSentItems, kDeletedItems, kDrafts};

// err is passed in because errno can change between the failing call and this message.
Error ioError(std::string_view what, const fs::path& path, int err) {
  return makeError(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Syncing the directory makes a rename or unlink inside it durable, not just a file's contents.
Status syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return ioError("cannot open", folder, errno);
  if (::fsync(fd.get()) != 0) return ioError("cannot sync", folder, errno);
  return {};
}

// Writes the file whole under a temporary name and renames it into place,
// synced, so a crash leaves the old file or the new one, never half of one.
// A message is synced before the server is told to delete it.
Status writeFileDurably(const fs::path& path, std::string_view bytes) {
  // The temporary file sits in the same folder, so the rename stays on one file system and
  // replaces the old file in one step; e.g. folders.index is written as .folders.index.tmp.
  // O_TRUNC discards a temporary file left behind by an earlier crash.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return ioError("cannot create", tmp, errno);
  // Loops over partial writes and retries after EINTR; a write of zero bytes is reported as EIO.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return ioError("cannot write", tmp, err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ioError("cannot sync", tmp, err);
  }
  // The descriptor is closed before the rename.
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ioError("cannot rename into", path, err);
  }
  // If this sync fails, the new file is already in place, yet an error is returned.
  return syncFolder(path.parent_path());
}

Result<std::string> readFile(const fs::path& path) {
  // Reads the whole file in binary mode, byte for byte, into one string.
  std::ifstream in(path, std::ios::binary);
  if (!in) return ioError("cannot open", path, errno);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return ioError("cannot read", path, errno);
  return std::move(bytes).str();
}

std::string storeFile(std::size_t offset, const std::uint8_t* id, std::size_t length) {
  // A kStoreFileSize-byte file of zero bytes, with the magic text at the start and the id bytes at
  // offset; offset plus length is not checked against the size.
  std::string bytes(kStoreFileSize, '\0');
  std::copy(kStoreFileMagic.begin(), kStoreFileMagic.end(), bytes.begin());
  std::copy_n(id, length, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

// Least significant byte first: id 0x01020304 gives the bytes 04 03 02 01.
std::array<std::uint8_t, 4> folderIdBytes(FolderId id) {
  return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 24)};
}

std::string hex(std::string_view bytes) {
  // Two lowercase digits per byte, e.g. the bytes 0x41 0x0a give "410a".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The inverse of hex. Odd length, or any pair that is not two hex digits, gives nullopt; uppercase
// digits are accepted too.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto r = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  // The whole text must be consumed, so "12x", " 12" and "" give nullopt.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<id>.eml" or "<id>-R.eml"; nullopt for anything else (temporary files).
std::optional<MessageInfo> parseMessageFile(const std::string& name, FolderId folder) {
  // "12-R.eml" gives id 12 read, "12.eml" gives id 12 unread; ".12.eml.tmp" fails the suffix
  // check, and id 0 is refused.
  std::string_view rest(name);
  if (!rest.ends_with(kMessageSuffix)) return std::nullopt;
  rest.remove_suffix(kMessageSuffix.size());
  MessageInfo info;
  info.folder = folder;
  if (rest.ends_with(kReadMark)) {
    info.read = true;
    rest.remove_suffix(kReadMark.size());
  }
  auto id = parseNumber<MessageId>(rest);
  if (!id || *id == 0) return std::nullopt;
  info.id = *id;
  return info;
}

std::string messageFileName(MessageId id, bool read) {
  return std::to_string(id) + (read ? std::string(kReadMark) : std::string()) + std::string(kMessageSuffix);
}

Error nameError(std::string_view name, std::string_view why) {
  return makeError(Error::Code::kInvalidArgument, "folder name \"" + std::string(name) + "\" " + std::string(why));
}

// The folder name becomes a file name; whatever could leave the store
// folder or cut the name short is refused.
Status checkFolderName(std::string_view name) {
  // Rules applied in order: not empty, no "/", no zero byte, not "." or "..", at most 240 bytes.
  if (name.empty()) return nameError(name, "is empty");
  if (name.find('/') != std::string_view::npos) return nameError(name, "holds \"/\"");
  if (name.find('\0') != std::string_view::npos) return makeError(Error::Code::kInvalidArgument, "folder name holds a zero byte");
  if (name == "." || name == "..") return nameError(name, "is not a folder name");
  // The store file adds ".dbx" and perhaps " (NNN)"; file names end at 255.
  if (name.size() > 240) return nameError(name.substr(0, 40), "... is too long");
  return {};
}

}  // namespace

Result<fs::path> identityStoreFolder(std::string_view identity) {
  std::string key(kIdentitiesKey);
  key += '\\';
  key += identity;
  key += '\\';
  key += kExpressKey;
  // Reads "Store Root" from HKCU\Identities\<identity>\<kExpressKey>; an empty value is reported
  // as kNotFound.
  auto root = settings::getString(RootKey::kCurrentUser, key, kStoreRootValue);
  if (!root) return root.error();
  std::string path = std::move(*root);
  if (path.empty())
    return makeError(Error::Code::kNotFound, "identity " + std::string(identity) + " has no \"Store Root\"");
  // The same expansion the control panel applies when it reads the store
  // files, so both find the same folder.
  const auto first = path.find('%');
  const auto last = path.rfind('%');
  if (first != std::string::npos && last > first) {
    const std::string name = path.substr(first + 1, last - first - 1);
    if (const char* value = std::getenv(name.c_str())) path = ascii::replaceAll(path, "%" + name + "%", value);
  }
  // A relative path would put the store wherever the program happens to
  // run; it is what an unset variable leaves behind.
  if (!path.starts_with('/'))
    return makeError(Error::Code::kInvalidArgument, "the \"Store Root\" of identity " + std::string(identity) + ", " +
                                                        path + ", is not an absolute path");
  return fs::path(path);
}

ExpressStore::ExpressStore(fs::path folder) : folder_(std::move(folder)) {}
ExpressStore::~ExpressStore() = default;

Result<std::unique_ptr<ExpressStore>> ExpressStore::open(const fs::path& folder) {
  std::unique_ptr<ExpressStore> store(new ExpressStore(folder));
  std::error_code ec;
  // An index means an existing store to load. Folders.dbx without an index is refused and left as
  // it is. With neither, a new store is made. Errors from fs::exists only make it return false.
  if (fs::exists(folder / kIndexFile, ec)) {
    if (auto st = store->load(); !st) return st.error();
  } else if (fs::exists(folder / kFoldersFile, ec)) {
    return makeError(Error::Code::kInvalidArgument,
                     folder.string() + " holds store files but no " + std::string(kIndexFile) +
                         ": not a store of this program, left untouched");
  } else {
    if (auto st = store->make(); !st) return st.error();
  }
  return store;
}

Result<std::unique_ptr<ExpressStore>> ExpressStore::openForIdentity(std::string_view identity) {
  auto folder = identityStoreFolder(identity);
  if (!folder) return folder.error();
  return open(*folder);
}

Status ExpressStore::make() {
  std::error_code ec;
  // Makes the store folder and its mail subfolder, then restricts the store folder to its owner.
  // The store id comes next, then Folders.dbx, the root, the default folders and last the index. A
  // failure leaves the earlier steps on disk.
  fs::create_directories(folder_ / kMailFolder, ec);
  if (ec) return makeError("cannot make the store folder " + folder_.string() + ": " + ec.message());
  ::chmod(folder_.c_str(), 0700);
  std::random_device random;
  do {
    // Each id byte keeps only the low byte of one random_device draw; an all-zero id is drawn
    // again.
    for (auto& b : storeId_) b = static_cast<std::uint8_t>(random());
  } while (std::all_of(storeId_.begin(), storeId_.end(), [](std::uint8_t b) { return b == 0; }));
  if (auto st = writeFileDurably(folder_ / kFoldersFile, storeFile(kStoreIdOffset, storeId_.data(), storeId_.size()));
      !st)
    return st;
  // Parent 0 marks the root, which gets no .dbx file, only a mail folder.
  auto root = addFolder(0, kLocalFolders);
  if (!root) return root.error();
  root_ = root->id;
  for (std::string_view name : kDefaultFolders) {
    auto made = addFolder(root_, name);
    if (!made) return made.error();
  }
  return saveIndex();
}

Status ExpressStore::load() {
  const fs::path path = folder_ / kIndexFile;
  auto text = readFile(path);
  if (!text) return text.error();
  auto damaged = [&](std::size_t line) {
    return makeError(path.string() + " is damaged at line " + std::to_string(line));
  };
  std::istringstream in(*text);
  std::string line;
  std::size_t number = 0;
  bool haveStore = false;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) {
      if (line != kIndexMagic) return damaged(number);
      continue;
    }
    // Fields are split on single blanks; names and file names are stored as hex, so they never
    // hold one.
    const auto words = ascii::split(line, ' ');
    if (words.size() == 2 && words[0] == "store") {
      auto bytes = unhex(words[1]);
      if (!bytes || bytes->size() != storeId_.size()) return damaged(number);
      std::copy(bytes->begin(), bytes->end(), storeId_.begin());
      haveStore = true;
    } else if (words.size() == 2 && words[0] == "next-folder") {
      auto n = parseNumber<FolderId>(words[1]);
      if (!n) return damaged(number);
      nextFolder_ = *n;
    } else if (words.size() == 2 && words[0] == "next-message") {
      auto n = parseNumber<MessageId>(words[1]);
      if (!n) return damaged(number);
      nextMessage_ = *n;
    } else if (words.size() == 2 && words[0] == "root") {
      auto n = parseNumber<FolderId>(words[1]);
      if (!n) return damaged(number);
      root_ = *n;
    } else if (words.size() == 5 && words[0] == "folder") {
      FolderInfo info;
      auto id = parseNumber<FolderId>(words[1]);
      auto parent = parseNumber<FolderId>(words[2]);
      auto name = unhex(words[3]);
      auto file = unhex(words[4]);
      if (!id || !parent || !name || !file) return damaged(number);
      info.id = *id;
      info.parent = *parent;
      info.name = std::move(*name);
      info.file = std::move(*file);
      folders_.push_back(std::move(info));
    } else if (!line.empty()) {
      return damaged(number);
    }
  }
  // An empty file, a missing store line, or a root id not among the folders counts as damage; the
  // line number given is the last one read.
  if (number == 0 || !haveStore || !folder(root_)) return damaged(number);
  // Ids handed out must stay unique even if the index fell behind the files.
  for (const auto& f : folders_) nextFolder_ = std::max(nextFolder_, f.id + 1);
  for (const auto& f : folders_) {
    for (const auto& m : messages(f.id)) nextMessage_ = std::max(nextMessage_, m.id + 1);
  }
  return {};
}

Status ExpressStore::saveIndex() const {
  // Rewrites the whole index every time, folders in the order of folders_.
  std::string text(kIndexMagic);
  text += "\nstore " + hex(std::string_view(reinterpret_cast<const char*>(storeId_.data()), storeId_.size()));
  text += "\nnext-folder " + std::to_string(nextFolder_);
  text += "\nnext-message " + std::to_string(nextMessage_);
  text += "\nroot " + std::to_string(root_);
  for (const auto& f : folders_) {
    text += "\nfolder " + std::to_string(f.id) + " " + std::to_string(f.parent) + " " + hex(f.name) + " " + hex(f.file);
  }
  text += '\n';
  return writeFileDurably(folder_ / kIndexFile, text);
}

// Makes the folder's store file and message folder and records it; the
// caller saves the index.
Result<FolderInfo> ExpressStore::addFolder(FolderId parent, std::string_view name) {
  FolderInfo info;
  info.id = nextFolder_;
  info.parent = parent;
  info.name = std::string(name);
  // Only the root has parent 0, so only the root skips the .dbx file.
  if (parent != 0) {
    // The mail program's files live on a file system that ignores case, so
    // names that differ only in case are one file name to it.
    auto taken = [&](const std::string& file) {
      if (ascii::equalsIgnoreCase(file, kFoldersFile)) return true;
      return std::any_of(folders_.begin(), folders_.end(),
                         [&](const FolderInfo& f) { return ascii::equalsIgnoreCase(f.file, file); });
    };
    info.file = info.name + ".dbx";
    // Example: if "Inbox.dbx" is taken, the name becomes "Inbox (2).dbx", then "(3)". The
    // comparison ignores case, and Folders.dbx is reserved, so a folder "folders" gets "folders
    // (2).dbx".
    for (unsigned n = 2; taken(info.file); ++n) info.file = info.name + " (" + std::to_string(n) + ").dbx";
    const auto id = folderIdBytes(info.id);
    if (auto st = writeFileDurably(folder_ / info.file, storeFile(kFolderIdOffset, id.data(), id.size())); !st)
      return st.error();
  }
  std::error_code ec;
  fs::create_directories(mailFolder(info.id), ec);
  if (ec) return makeError("cannot make " + mailFolder(info.id).string() + ": " + ec.message());
  // The counter and folders_ change only after both the file and the mail folder exist; a failed
  // mail folder leaves the .dbx file behind.
  ++nextFolder_;
  folders_.push_back(info);
  return info;
}

FolderId ExpressStore::defaultFolder(std::string_view name) const {
  // A direct child of the root, matched ignoring case; 0 when there is none.
  auto found = findChild(root_, name);
  return found ? found->id : 0;
}

std::vector<FolderInfo> ExpressStore::folders() const {
  std::vector<FolderInfo> out;
  // Pre-order from the root, children in folders_ order; the result is empty when the root is
  // missing. A folder listed as its own parent is not visited again.
  std::function<void(FolderId)> visit = [&](FolderId parent) {
    for (const auto& f : folders_) {
      if (f.parent == parent && f.id != parent) {
        out.push_back(f);
        visit(f.id);
      }
    }
  };
  if (auto r = folder(root_)) {
    out.push_back(*r);
    visit(root_);
  }
  return out;
}

std::optional<FolderInfo> ExpressStore::folder(FolderId id) const {
  for (const auto& f : folders_) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}

std::optional<FolderInfo> ExpressStore::findChild(FolderId parent, std::string_view name) const {
  for (const auto& f : folders_) {
    // Excluding root_ keeps the root itself from matching a name under parent 0.
    if (f.parent == parent && f.id != root_ && ascii::equalsIgnoreCase(f.name, name)) return f;
  }
  return std::nullopt;
}

std::optional<FolderInfo> ExpressStore::findFolder(std::string_view name) const {
  // The first match in tree order wins, and the root is included, so kLocalFolders finds the root.
  for (const auto& f : folders()) {
    if (ascii::equalsIgnoreCase(f.name, name)) return f;
  }
  return std::nullopt;
}

Result<FolderInfo> ExpressStore::createFolder(FolderId parent, std::string_view name) {
  // Refuses a bad name, an unknown parent, or a sibling with the same name ignoring case.
  if (auto st = checkFolderName(name); !st) return st.error();
  if (!folder(parent)) return makeError(Error::Code::kNotFound, "no folder with id " + std::to_string(parent));
  if (findChild(parent, name))
    return makeError(Error::Code::kInvalidArgument, "a folder \"" + std::string(name) + "\" exists there already");
  auto made = addFolder(parent, name);
  if (!made) return made;
  if (auto st = saveIndex(); !st) {
    // Without the index entry the folder would vanish at the next start
    // while its file stayed: take it back now.
    folders_.pop_back();
    std::error_code ec;
    fs::remove(folder_ / made->file, ec);
    fs::remove(mailFolder(made->id), ec);
    return st.error();
  }
  return made;
}

FolderRef ExpressStore::folderRef(FolderId id) const {
  // Starts all zero; the store id is copied to the start and the folder id is written least
  // significant byte first into bytes 8 to 11.
  FolderRef ref{};
  std::copy(storeId_.begin(), storeId_.end(), ref.begin());
  const auto bytes = folderIdBytes(id);
  std::copy(bytes.begin(), bytes.end(), ref.begin() + 8);
  return ref;
}

std::optional<FolderId> ExpressStore::folderByRef(const FolderRef& ref) const {
  // Refuses a reference from another store, one naming the root, and one whose id no longer
  // exists.
  if (!std::equal(storeId_.begin(), storeId_.end(), ref.begin())) return std::nullopt;
  const FolderId id = static_cast<FolderId>(ref[8]) | static_cast<FolderId>(ref[9]) << 8 |
                      static_cast<FolderId>(ref[10]) << 16 | static_cast<FolderId>(ref[11]) << 24;
  // The root holds no messages and has no store file: no rule names it.
  if (id == root_ || !folder(id)) return std::nullopt;
  return id;
}

fs::path ExpressStore::mailFolder(FolderId id) const { return folder_ / kMailFolder / std::to_string(id); }

Result<MessageId> ExpressStore::addMessage(FolderId to, std::string_view bytes) {
  // Refuses the root and unknown folders. The index is saved before the message is written, so a
  // write that fails leaves its id unused for good.
  if (!folder(to) || to == root_) return makeError(Error::Code::kNotFound, "no mail folder with id " + std::to_string(to));
  const MessageId id = nextMessage_;
  // The counter goes first: an id once handed out is never handed out
  // again, even when this message fails to arrive.
  ++nextMessage_;
  if (auto st = saveIndex(); !st) return st.error();
  if (auto st = writeFileDurably(mailFolder(to) / messageFileName(id, false), bytes); !st) return st.error();
  return id;
}

std::vector<MessageInfo> ExpressStore::messages(FolderId id) const {
  std::vector<MessageInfo> out;
  std::error_code ec;
  // The folder is read from disk on each call: a missing folder gives an empty list, and temporary
  // files are skipped. Results are sorted by id.
  for (fs::directory_iterator it(mailFolder(id), ec), end; !ec && it != end; it.increment(ec)) {
    if (auto info = parseMessageFile(it->path().filename().string(), id)) out.push_back(*info);
  }
  std::sort(out.begin(), out.end(), [](const MessageInfo& a, const MessageInfo& b) { return a.id < b.id; });
  return out;
}

std::optional<MessageInfo> ExpressStore::message(MessageId id) const {
  for (const auto& f : folders_) {
    // Every folder, the root included, is checked for both the unread and the read file name; the
    // first hit wins.
    for (bool read : {false, true}) {
      std::error_code ec;
      if (fs::exists(mailFolder(f.id) / messageFileName(id, read), ec)) return MessageInfo{id, f.id, read};
    }
  }
  return std::nullopt;
}

std::optional<fs::path> ExpressStore::messageFile(MessageId id) const {
  auto info = message(id);
  if (!info) return std::nullopt;
  return mailFolder(info->folder) / messageFileName(id, info->read);
}

Result<std::string> ExpressStore::messageBytes(MessageId id) const {
  auto file = messageFile(id);
  if (!file) return makeError(Error::Code::kNotFound, "no message with id " + std::to_string(id));
  return readFile(*file);
}

Status ExpressStore::moveMessage(MessageId id, FolderId to) {
  auto info = message(id);
  if (!info) return makeError(Error::Code::kNotFound, "no message with id " + std::to_string(id));
  if (!folder(to) || to == root_) return makeError(Error::Code::kNotFound, "no mail folder with id " + std::to_string(to));
  // A move keeps the read mark; moving into its own folder does nothing. The destination folder is
  // synced before the source.
  if (info->folder == to) return {};
  const fs::path from = mailFolder(info->folder) / messageFileName(id, info->read);
  const fs::path into = mailFolder(to) / messageFileName(id, info->read);
  if (::rename(from.c_str(), into.c_str()) != 0) return ioError("cannot move", from, errno);
  if (auto st = syncFolder(mailFolder(to)); !st) return st;
  return syncFolder(mailFolder(info->folder));
}

Status ExpressStore::setRead(MessageId id, bool read) {
  auto info = message(id);
  if (!info) return makeError(Error::Code::kNotFound, "no message with id " + std::to_string(id));
  if (info->read == read) return {};
  const fs::path from = mailFolder(info->folder) / messageFileName(id, info->read);
  const fs::path into = mailFolder(info->folder) / messageFileName(id, read);
  // Marking renames the file within its own folder; a message already in that state is left alone.
  if (::rename(from.c_str(), into.c_str()) != 0) return ioError("cannot mark", from, errno);
  return syncFolder(mailFolder(info->folder));
}

Status ExpressStore::removeMessage(MessageId id) {
  auto file = messageFile(id);
  if (!file) return makeError(Error::Code::kNotFound, "no message with id " + std::to_string(id));
  // Syncing the parent folder makes the removal durable.
  if (::unlink(file->c_str()) != 0) return ioError("cannot remove", *file, errno);
  return syncFolder(file->parent_path());
}

}  // namespace ostrella::sim
