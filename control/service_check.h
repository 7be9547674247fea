// Whether the reporting service answers, asked the way the spam engine asks
// it: a gateway client with the user's proxy settings, its description read,
// one isItemSpam call. For the main window's status line.
#pragma once

#include <string>

#include "platform/result.h"

namespace ostrella::control {

// The query of the check: the service web site's host in apostrophes, a
// domain the service knows to be no spam source.
std::string serviceCheckQuery();

// Makes one isItemSpam call; only whether it succeeds counts, not the
// answer. Blocks for at most the gateway client's time-outs.
Status checkReportingService();

}  // namespace ostrella::control
