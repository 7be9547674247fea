// The per-user runtime folder.
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ostrella {

namespace {

// An empty variable counts as unset: with XDG_RUNTIME_DIR=/run/user/1000 and no
// OSTRELLA_RUNTIME_DIR, the result is /run/user/1000/ostrella, and the /tmp fallback carries the
// real user id.
std::filesystem::path chosenPath() {
  if (const char* d = std::getenv("OSTRELLA_RUNTIME_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::filesystem::path(x) / "ostrella";
  return "/tmp/ostrella-" + std::to_string(::getuid());
}

}  // namespace

Result<std::filesystem::path> runtimeDirectory() {
  const std::filesystem::path dir = chosenPath();
  // mkdir makes only the last part of the path, so the parent must exist; EEXIST lets an existing
  // entry through, whatever it is, to be judged by the checks that follow.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return makeError(Error::Code::kUnavailable,
                     "cannot create runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  // lstat, so a symbolic link planted under /tmp is refused rather than followed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return makeError(Error::Code::kUnavailable, "cannot inspect runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return makeError(Error::Code::kUnavailable, "runtime folder " + dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) {
    return makeError(Error::Code::kUnavailable, "runtime folder " + dir.string() + " belongs to another user");
  }
  // The folder is tightened only when group or other bits are set: a folder left at 0755 gives
  // 0055 here and is changed to 0700, and a failed chmod refuses the folder.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return makeError(Error::Code::kUnavailable, "runtime folder " + dir.string() + " is open to other users");
  }
  return dir;
}

Result<std::filesystem::path> runtimeSubfolder(std::string_view name) {
  auto dir = runtimeDirectory();
  if (!dir) return dir.error();
  const std::filesystem::path folder = *dir / std::string(name);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return makeError(Error::Code::kUnavailable, "cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat reports a link as a link, so one put here fails S_ISDIR; an lstat error gives the same
  // message.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return makeError(Error::Code::kUnavailable, folder.string() + " is not a folder");
  }
  return folder;
}

}  // namespace ostrella
