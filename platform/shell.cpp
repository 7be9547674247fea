// The shell's free functions: thin calls on the process's launcher.
#include "platform/shell.h"

namespace ostrella::shell {

// Set by the build from the install folders; the default layout otherwise.
#ifndef OSTRELLA_PRIVATE_LIBDIR_FROM_BINDIR
#define OSTRELLA_PRIVATE_LIBDIR_FROM_BINDIR "../lib/ostrella"
#endif

std::filesystem::path programFolder() { return processShellConfig().programFolder; }

std::filesystem::path privateLibraryFolder() {
  return (programFolder() / OSTRELLA_PRIVATE_LIBDIR_FROM_BINDIR).lexically_normal();
}

std::filesystem::path libraryPath(std::string_view file) {
  const std::filesystem::path beside = programFolder() / file;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  std::filesystem::path installed = privateLibraryFolder() / file;
  if (std::filesystem::exists(installed, ec)) return installed;
  return beside;
}

Status startProgram(std::string_view program, const std::vector<std::string>& args) {
  return processLauncher()->startProgram(program, args);
}

Status openDocument(std::string_view target) { return processLauncher()->openDocument(target); }

}  // namespace ostrella::shell
