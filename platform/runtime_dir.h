// The per-user runtime folder: where the stand-ins for the system's named
// kernel objects (mutexes, events, window markers) keep their files.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace ostrella {

// Returns the runtime folder, creating it 0700 when missing:
// $OSTRELLA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ostrella, else
// /tmp/ostrella-$UID. Fails when the folder cannot be created, is not a
// folder, belongs to another user or is open to others (a folder others can
// write would let them fake or hijack the objects in it).
Result<std::filesystem::path> runtimeDirectory();

// Returns the runtime folder's subfolder `name` ("events", "hooks", ...),
// creating it 0700 when missing; fails when it cannot be made or is not a
// folder (a link put there is refused).
Result<std::filesystem::path> runtimeSubfolder(std::string_view name);

}  // namespace ostrella
