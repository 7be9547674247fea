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

// Starts `program` through the process's launcher (Launcher::startProgram).
Status startProgram(std::string_view program, const std::vector<std::string>& args);

// Opens a document or web address through the process's launcher
// (Launcher::openDocument).
Status openDocument(std::string_view target);

}  // namespace ostrella::shell
