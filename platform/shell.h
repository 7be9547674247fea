// The shell's "Open" as free functions on the process's launcher
// (platform/launcher.h), for callers that have no launcher of their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launcher.h"
#include "platform/result.h"

namespace ostrella::shell {

// Returns the folder the suite's programs are installed in, as the process's
// shell configuration says ($OSTRELLA_PROGRAM_DIR, else the folder of the
// running program).
std::filesystem::path programFolder();

// Returns the suite's private library folder of the installed layout: the
// library folder beside the program folder (bin/../lib/ostrella).
std::filesystem::path privateLibraryFolder();

// Returns the path of the suite's library `file`: the program folder's copy
// (a build folder keeps everything side by side), else the private library
// folder's; the program folder's path when neither exists, so that a
// loader's error names the first place looked.
std::filesystem::path libraryPath(std::string_view file);

// Starts `program` through the process's launcher (Launcher::startProgram).
Status startProgram(std::string_view program, const std::vector<std::string>& args);

// Opens a document or web address through the process's launcher
// (Launcher::openDocument).
Status openDocument(std::string_view target);

}  // namespace ostrella::shell
