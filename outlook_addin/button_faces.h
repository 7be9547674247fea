// The add-in's button faces (16x16 RGBA PNG), embedded in the library at
// build time from outlook_addin/faces/ (drawn by make_faces.py there), and
// the shortcut icon file installed beside the library.
#pragma once

#include <filesystem>
#include <string_view>

namespace ostrella::outlook::addin {

// The PNG bytes of the face named `name` ("OSTRELLA", "SAFELIST",
// "CONFIGURE", "REPORTS"); empty for another name.
std::string_view buttonFace(std::string_view name);

// The icon file of the Spam folder's shortcut.
inline constexpr std::string_view kShortcutIconFile = "ostrella.ico";

// Returns the folder the add-in library was loaded from (where
// ostrella.ico lies); empty when it cannot be told.
std::filesystem::path addinFolder();

}  // namespace ostrella::outlook::addin
