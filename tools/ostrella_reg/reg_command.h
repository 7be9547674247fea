// The commands of ostrella-reg: query, add, delete, import and export on the
// user's hive, with the command-line syntax and messages of the Windows
// registry tool (see docs/ostrella-reg.md).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace ostrella {

// Runs one command line (`args` without the program name) against `hive`:
// results and the success message go to `out`, "ERROR: ..." messages to
// `err`. Returns the exit status: 0 on success, 1 on error. Never prompts:
// where the Windows tool would ask for confirmation, this refuses unless /f
// (or /y for export) is given.
int runRegCommand(const std::vector<std::string>& args, Registry& hive, std::ostream& out, std::ostream& err);

}  // namespace ostrella
