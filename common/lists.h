// The "^"-joined address and domain lists, and the rules that edit them.
#pragma once

#include <string>
#include <string_view>

#include "common/registry_layout.h"
#include "platform/result.h"

namespace ostrella {

// The list-merge rule: returns `list` with `entry` appended after a "^"
// (none before the first entry) unless an entry of `list` equals it
// (case-sensitive); an empty `entry` leaves the list as it is.
std::string mergeListEntry(std::string_view list, std::string_view entry);

// Applies mergeListEntry to a stored list in one transaction, so concurrent
// programs lose no addition. The list is written back also when unchanged.
// The caller's own error handling deals with a failure.
// kUpper: a list kept in upper case (the reported domains), upper-cased
// whole before the entry is merged.
enum class ListCase { kAsStored, kUpper };
Status addListEntry(const Setting& list, std::string_view entry, ListCase listCase = ListCase::kAsStored);

// The list tests, one rule each for every program that reads the lists.
// Entries compare without regard to ASCII case; an empty entry (a stray
// "^") matches nothing, and an empty address is on no list.

// Returns whether `address` is on the safe list `list`: it contains one of
// the list's entries, so a domain entry accepts every address at it.
bool isOnSafeList(std::string_view list, std::string_view address);

// Returns whether `address` is on the blocked list `list`: it equals one of
// the list's entries.
bool isOnBlockedList(std::string_view list, std::string_view address);

// Returns whether one of the entries of `list` occurs in `text` (a reported
// domain in a message body).
bool anyListEntryIn(std::string_view list, std::string_view text);

// The start-up clean-up of the safe and blocked lists.
void cleanseSafeListAndBlockedList();

}  // namespace ostrella
