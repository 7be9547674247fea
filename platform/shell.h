// The shell's "Open": start a program of the suite from the program folder,
// or hand a document or web address to the desktop's opener. Nothing started
// here is waited for; every child is reaped, so none lingers as a zombie.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::shell {

// Returns the folder the suite's programs are installed in:
// $OSTRELLA_PROGRAM_DIR when set, else the folder of the running program.
std::filesystem::path programFolder();

// Starts `program` (a file name) from the program
// folder with `args` as its argv after argv[0], never through a shell.
// Fails when the program cannot be started.
Status startProgram(std::string_view program, const std::vector<std::string>& args);

// Opens a document or web address: runs $OSTRELLA_OPEN when set, else
// "xdg-open", with `target` as its one argument. Fails when the opener
// cannot be started (what the opener then does is not observed).
Status openDocument(std::string_view target);

}  // namespace ostrella::shell
