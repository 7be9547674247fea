// Shared sections: files in the runtime folder's "sections" folder, mapped
// MAP_SHARED, so every process sees one copy.
#include "platform/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/runtime_dir.h"
#include "platform/unique_fd.h"

namespace ostrella {

Result<void*> mapSharedSection(std::string_view name, std::size_t size) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".." || size == 0) {
    return makeError(Error::Code::kInvalidArgument, "bad section name \"" + std::string(name) + "\"");
  }
  // One table per process, under one lock: concurrent first calls for a name map it once, and
  // entries are never removed, so the same name keeps returning the first address.
  static std::mutex mu;
  static std::map<std::string, std::pair<void*, std::size_t>, std::less<>> mapped;
  std::lock_guard lock(mu);
  if (auto it = mapped.find(name); it != mapped.end()) {
    // Only the first call's size is mapped: a section first mapped with 8 bytes is refused when
    // asked for 16 and returned when asked for 4.
    if (it->second.second < size) return makeError(Error::Code::kInvalidArgument, "section mapped smaller");
    return it->second.first;
  }
  auto folder = runtimeSubfolder("sections");
  if (!folder) return folder.error();
  auto path = *folder / std::string(name);
  // O_NOFOLLOW refuses a link in place of the file, and a new file is created empty.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return makeError("cannot open " + path.string() + ": " + std::strerror(errno));
  // Grown, never shrunk: another process may map it larger.
  if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return makeError("cannot size " + path.string() + ": " + std::strerror(errno));
  }
  // ftruncate fills the grown part with zero bytes, so a new section reads zero; the mapping
  // outlives fd, which closes on return.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return makeError("cannot map " + path.string() + ": " + std::strerror(errno));
  mapped.emplace(std::string(name), std::pair{p, size});
  return p;
}

}  // namespace ostrella
