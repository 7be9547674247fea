// The web pages the suite opens on the service's site: support, the two
// tutorials and a member's report statistics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/vote_store.h"

namespace ostrella::gateway {

// Returns `text` with &, <, >, " and ' written as character references.
std::string htmlEscape(std::string_view text);

// The static page at `path` ("/support", "/support/tutorial.htm",
// "/support/tutorial2.htm"), or nullopt.
std::optional<std::string> staticPage(std::string_view path);

// The statistics page of member `memberId`.
std::string statsPage(std::string_view memberId, const MemberCounts& counts);

}  // namespace ostrella::gateway
