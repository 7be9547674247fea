// The clipboard: an flock for the open clipboard, one file per format.
#include "platform/clipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime_dir.h"

namespace ostrella {

namespace {

constexpr const char* kTextFormat = "text";
constexpr const char* kBitmapFormat = "bitmap";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<std::string> clipboardFolder() {
  auto folder = runtimeSubfolder("clipboard");
  if (!folder) return folder.error();
  return folder->string();
}

Status writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError(Error::Code::kFailed, errnoText("cannot write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Clipboard>> Clipboard::open() {
  auto folder = clipboardFolder();
  if (!folder) return folder.error();
  const std::string path = *folder + "/lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return makeError(Error::Code::kUnavailable, errnoText("cannot open " + path));
  // A descriptor of its own per open: flock belongs to the open file
  // description, so a second Clipboard in this process is refused like one
  // in another process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return makeError(Error::Code::kBusy, "the clipboard is held open elsewhere");
    return makeError(Error::Code::kUnavailable, errnoText("cannot lock " + path));
  }
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(fd), *folder));
}

Status Clipboard::empty() {
  for (const char* format : {kTextFormat, kBitmapFormat}) {
    const std::string path = folder_ + "/" + format;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return makeError(Error::Code::kFailed, errnoText("cannot remove " + path));
    }
  }
  return {};
}

Status Clipboard::setText(std::string_view bytes) { return put(kTextFormat, bytes); }

Result<std::optional<std::string>> Clipboard::text() const { return get(kTextFormat); }

Status Clipboard::setBitmap(std::string_view bytes) { return put(kBitmapFormat, bytes); }

Result<std::optional<std::string>> Clipboard::bitmap() const { return get(kBitmapFormat); }

Status Clipboard::put(const char* format, std::string_view bytes) {
  const std::string path = folder_ + "/" + format;
  // One temporary name per format is enough: only the holder writes. One
  // left by a holder that died is truncated here.
  const std::string temp = path + ".new";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return makeError(Error::Code::kFailed, errnoText("cannot create " + temp));
  if (auto st = writeAll(fd.get(), bytes); !st) {
    ::unlink(temp.c_str());
    return makeError(Error::Code::kFailed, st.error().message + " " + temp);
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const Error error = makeError(Error::Code::kFailed, errnoText("cannot replace " + path));
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

Result<std::optional<std::string>> Clipboard::get(const char* format) const {
  const std::string path = folder_ + "/" + format;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return makeError(Error::Code::kFailed, errnoText("cannot open " + path));
  }
  // The file's length is the data's length: zero bytes inside are data.
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError(Error::Code::kFailed, errnoText("cannot read " + path));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace ostrella
