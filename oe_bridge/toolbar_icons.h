// The bridge's toolbar icons (16x16 RGBA PNG), embedded in the library at
// build time from oe_bridge/icons/ (drawn by make_icons.py there).
#pragma once

#include <string_view>

namespace ostrella::oe {

// The PNG bytes of icon resource `id` (112 Configure, 113 Add To Blocked,
// 114 Add To SafeList, 115 Reports); empty for another id.
std::string_view toolbarIcon(int id);

}  // namespace ostrella::oe
