// Maildir file names, listings and renames.
#include "mail_store/maildir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ostrella::mailstore::maildir {

// Returns everything before the first ':', or the whole name when there is none (as in new/). For
// example, "123.M4P5Q1.host:2,RS" gives "123.M4P5Q1.host".
std::string_view uniquePart(std::string_view fileName) { return fileName.substr(0, fileName.find(':')); }

std::string_view flagsOf(std::string_view fileName) {
  // Only the ":2," info form counts, and the flags are everything after it. So "x:2,RS" gives
  // "RS", while "x:1,abc" and "x" both give "".
  const std::size_t info = fileName.find(":2,");
  return info == std::string_view::npos ? std::string_view() : fileName.substr(info + 3);
}

// The result always carries ":2,", even for a new/ name that had none. The flag is erased before
// it is pushed, so it can never appear twice. For example, withFlag("x:2,RS", 'F', true) builds
// "RSF", sorts it to "FRS" and returns "x:2,FRS".
std::string withFlag(std::string_view fileName, char flag, bool on) {
  std::string flags(flagsOf(fileName));
  std::erase(flags, flag);
  if (on) flags.push_back(flag);
  std::sort(flags.begin(), flags.end());
  return std::string(uniquePart(fileName)) + ":2," + flags;
}

bool isMaildir(const fs::path& dir) {
  std::error_code ec;
  // Any filesystem error counts as "not a Maildir". tmp/ is not checked, so a folder without it
  // still qualifies.
  return fs::is_directory(dir / "cur", ec) && fs::is_directory(dir / "new", ec);
}

Status createMaildir(const fs::path& dir) {
  // mkdir does not create missing parents, so the store root must already exist. EEXIST maps to
  // kBusy, which addFolder turns into its "already exists" message.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return makeError(errno == EEXIST ? Error::Code::kBusy : Error::Code::kFailed,
                     "cannot create the folder " + dir.string() + ": " + std::strerror(errno));
  for (const char* sub : {"cur", "new", "tmp"})
    if (::mkdir((dir / sub).c_str(), 0700) != 0)
      return makeError("cannot create " + (dir / sub).string() + ": " + std::strerror(errno));
  // Maildir++ marks a subfolder so that delivery agents treat it as one.
  if (dir.filename().string().starts_with(".")) std::ofstream(dir / "maildirfolder");
  return {};
}

std::vector<MessageFile> listMessages(const fs::path& folderDir) {
  std::vector<MessageFile> out;
  // new/ comes before cur/, and each half is sorted on its own. The result is therefore not one
  // global name order.
  for (const bool inNew : {true, false}) {
    std::vector<MessageFile> part;
    std::error_code ec;
    // A missing or unreadable directory ends that half quietly and leaves it empty, instead of
    // failing the listing.
    for (fs::directory_iterator it(folderDir / (inNew ? "new" : "cur"), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;
      std::error_code typeEc;
      // An error while checking the type counts as "not a regular file", so the entry is skipped.
      if (!it->is_regular_file(typeEc)) continue;
      part.push_back({inNew, std::move(name)});
    }
    std::sort(part.begin(), part.end(), [](const MessageFile& a, const MessageFile& b) { return a.name < b.name; });
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::string newUniqueName() {
  // The counter separates names made by this process within one microsecond. Being atomic, two
  // threads never get the same value.
  static std::atomic<unsigned long> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // This is only the microseconds within the current second, 0 to 999999; the whole seconds are
  // already in secs.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
  // "localhost" stays when gethostname fails. Passing one byte less than the buffer keeps the
  // final zero, so the text stays terminated even if the host name is cut short.
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  std::string h;
  // "/" and ":" cannot stand in a unique name (Maildir's own escapes).
  for (const char* p = host; *p; ++p) h += (*p == '/') ? "\\057" : (*p == ':') ? "\\072" : std::string(1, *p);
  std::ostringstream s;
  // Gives, for example, "S.M123P42Q7.host", where S is the seconds count.
  s << secs << ".M" << micros << "P" << ::getpid() << "Q" << ++counter << "." << h;
  return s.str();
}

Status renameNoReplace(const fs::path& from, const fs::path& to) {
  // renameat2 is reached through syscall. RENAME_NOREPLACE makes the existence check and the
  // rename one atomic step, so two movers cannot overwrite each other's file.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return makeError(Error::Code::kBusy, to.string() + " exists");
  // ENOENT means the source vanished, for instance when another reader renamed it after locate
  // found it.
  if (err == ENOENT) return makeError(Error::Code::kNotFound, "The item has been moved or deleted.");
  return makeError("cannot move " + from.string() + ": " + std::strerror(err));
}

Result<std::string> readFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return makeError(errno == ENOENT ? Error::Code::kNotFound : Error::Code::kFailed,
                     errno == ENOENT ? std::string("The item has been moved or deleted.")
                                     : "cannot read " + path.string() + ": " + std::strerror(errno));
  std::string out;
  struct stat st{};
  // The size only reserves capacity. The loop reads to end of file regardless, so a file that
  // grows meanwhile is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interruption is retried. Any other read error ends the loop like end of file, and
    // what was read so far is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ostrella::mailstore::maildir
