// The add-in's standard module: the statistics caption of the command bar
// and the two list procedures of the report buttons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace ostrella::outlook::addin {

// Returns `value` in decimal with its digits grouped by threes from the
// right, the groups joined by `groupSeparator` (1234567 and "," give
// "1,234,567").
std::string formatGrouped(std::uint32_t value, std::string_view groupSeparator);

// Returns the thousands separator of the user's locale (UTF-8).
std::string localeGroupSeparator();

// Returns the statistics caption for the seconds of the local time of
// `clock`: 0-19 "Spam Found: N", 20-39 "Spam Reported: N", 40-59
// "Messages Processed: N", N from the counter, grouped by
// `groupSeparator` ("0" for a zero or unset counter). On a failure ""
// and one log line "OstrellaForOutlook.Main.CycleMessage".
std::string CycleMessage(const Clock& clock, std::string_view groupSeparator);
// The same with the system clock and the user's locale.
std::string CycleMessage();

// Adds `address` to the safe list by the list-merge rule (any address).
// A failure writes "OstrellaForOutlook.Main.addToWhiteList".
void addToWhiteList(std::string_view address);

// Adds `address` to the blocked list by the list-merge rule, unless it is
// shorter than 5 characters once trimmed of blanks or holds "=", ">" or
// "<". A failure writes "OstrellaForOutlook.Main.addToBlackList".
void addToBlackList(std::string_view address);

}  // namespace ostrella::outlook::addin
