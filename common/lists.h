// The "^"-joined address and domain lists, and the rules that edit them.
#pragma once

#include <string>
#include <string_view>

#include "common/registry_layout.h"
#include "platform/result.h"

namespace ostrella {

// The list-merge rule: returns `list` with `entry` appended after a "^"
// unless the rule's substring tests find it present (case-sensitive).
std::string mergeListEntry(std::string_view list, std::string_view entry);

// Applies mergeListEntry to a stored list in one transaction, so concurrent
// programs lose no addition. The list is written back also when unchanged.
// The caller's own error handling deals with a failure.
Status addListEntry(const Setting& list, std::string_view entry);

// The start-up clean-up of the safe and blocked lists.
void cleanseSafeListAndBlockedList();

}  // namespace ostrella
