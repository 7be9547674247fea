// Where the add-in library lies, for the icon file installed beside it.
#include "outlook_addin/button_faces.h"

#include <dlfcn.h>

namespace ostrella::outlook::addin {

std::filesystem::path addinFolder() {
  // The library holding this function: the add-in's own folder, wherever
  // the host loaded it from.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&addinFolder), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  auto file = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return {};
  return file.parent_path();
}

}  // namespace ostrella::outlook::addin
