// Whether the reporting service answers, asked the way the spam engine asks
// it: a gateway client with the user's proxy settings, its description read,
// one isItemSpam call. For the main window's status line.
#pragma once

#include <chrono>
#include <string>

#include "platform/result.h"

namespace ostrella::control {

// The query of the check: the service web site's host in apostrophes, a
// domain the service knows to be no spam source.
std::string serviceCheckQuery();

// The check's limits, below the gateway client's own when those are longer.
inline constexpr std::chrono::milliseconds kServiceCheckConnectLimit{5000};
inline constexpr std::chrono::milliseconds kServiceCheckTotalLimit{10000};

// Makes one isItemSpam call; only whether it succeeds counts, not the
// answer. Blocks for at most the time-outs above.
Status checkReportingService();

}  // namespace ostrella::control
