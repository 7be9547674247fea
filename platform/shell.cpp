// The shell's free functions: thin calls on the process's launcher.
#include "platform/shell.h"

namespace ostrella::shell {

std::filesystem::path programFolder() { return processShellConfig().programFolder; }

Status startProgram(std::string_view program, const std::vector<std::string>& args) {
  return processLauncher()->startProgram(program, args);
}

Status openDocument(std::string_view target) { return processLauncher()->openDocument(target); }

}  // namespace ostrella::shell
