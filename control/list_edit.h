// The list pages' edits of a stored "^"-joined list: whole entries only,
// exactly as typed, each edit one transaction on the stored value so an
// entry another program merged meanwhile is never lost.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/registry_layout.h"
#include "platform/result.h"

namespace ostrella::control {

// The entries of a stored list in order, empty pieces too ("a^^b" gives
// "a", "", "b"); an empty value has none.
std::vector<std::string> listPieces(std::string_view value);

// Returns `list` with every entry equal to `from` (exact case) replaced by
// `to`; other entries, even those containing `from`, stay as they are.
std::string replaceListEntry(std::string_view list, std::string_view from, std::string_view to);

// Returns `list` without the entries equal to one of `entries` (exact
// case); a list left with none is "".
std::string removeListEntries(std::string_view list, const std::vector<std::string>& entries);

// Appends `entry` to the stored list unless an equal entry is stored (one
// transaction; written back also when unchanged).
Status addStoredEntry(const Setting& list, std::string_view entry);
// replaceListEntry on the stored list, in one transaction; when no stored
// entry equals `from` (another program removed it), `to` is added instead.
Status replaceStoredEntry(const Setting& list, std::string_view from, std::string_view to);
// removeListEntries on the stored list, in one transaction.
Status removeStoredEntries(const Setting& list, const std::vector<std::string>& entries);

}  // namespace ostrella::control
