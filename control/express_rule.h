// The Outlook Express mail rule that moves messages whose subject carries the
// spam tag into the Spam folder, written once per identity when its Spam
// folder exists.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrella::control {

// Below an identity's key.
inline constexpr std::string_view kExpressKey = "Software\\Microsoft\\Outlook Express\\5.0";
inline constexpr std::string_view kRulesKey = "Software\\Microsoft\\Outlook Express\\5.0\\Rules";
inline constexpr std::string_view kMailRulesKey = "Software\\Microsoft\\Outlook Express\\5.0\\Rules\\Mail";
inline constexpr std::string_view kRuleName = "Ostrella";

// The Spam folder's identifier as the rule's move action names it.
using SpamFolderId = std::array<std::uint8_t, 12>;

// The bytes the rule's criterion matches: the engine's subject tag
// (suite::kSubjectTag) and three zeros.
std::string ruleCriterionBytes();

// The store folder of an identity: its "Store Root" with a "%NAME%"
// reference expanded from the environment and a "/" appended. A variable
// that is not set is left unexpanded.
std::string expressStoreFolder(std::string_view identity);

// Fills `identifier` from the identity's Folders.dbx and Spam.dbx; false
// when either file (or the store root) is missing. Bytes a short file lacks
// stay zero.
bool readSpamFolderId(std::string_view identity, SpamFolderId& identifier);

// Writes the rule into every identity that has a Spam folder and no rule
// named "Ostrella" yet.
void setupExpressRule();

}  // namespace ostrella::control
