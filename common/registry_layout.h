// The suite's settings in the registry: where they live, their value names,
// types and what an absent value means. Every reader and writer names a
// setting through this table; nobody spells a value name twice.
#pragma once

#include <string_view>

#include "common/suite.h"
#include "platform/registry_value.h"

namespace ostrella {

// The only root the suite uses; the hive is HKEY_CURRENT_USER.
enum class RootKey { kCurrentUser };

inline constexpr std::string_view kSettingsKey = "Software\\Ostrella";
inline constexpr std::string_view kVersionKey = "Software\\OstrellaVersion";

struct Setting {
  std::string_view key;
  std::string_view name;
  ValueType type;
  // What a reader assumes when the value is absent or empty.
  std::string_view whenAbsent;
};

namespace settings {

inline constexpr Setting WhiteList{kSettingsKey, "WhiteList", ValueType::kSz, ""};
inline constexpr Setting BlackList{kSettingsKey, "BlackList", ValueType::kSz, ""};
inline constexpr Setting DomainBlackList{kSettingsKey, "DomainBlackList", ValueType::kSz, ""};
inline constexpr Setting SeconaryEmailList{kSettingsKey, "SeconaryEmailList", ValueType::kSz, ""};
inline constexpr Setting EmailAddress{kSettingsKey, "EmailAddress", ValueType::kSz, ""};
inline constexpr Setting MemberID{kSettingsKey, "MemberID", ValueType::kSz, suite::kDefaultMemberId};
inline constexpr Setting SafeSendersOnly{kSettingsKey, "SafeSendersOnly", ValueType::kSz, "False"};
inline constexpr Setting AlertNewSpamFound{kSettingsKey, "AlertNewSpamFound", ValueType::kSz, "True"};
inline constexpr Setting AutoRead{kSettingsKey, "AutoRead", ValueType::kSz, "False"};
inline constexpr Setting MoveToSpamFolder{kSettingsKey, "MoveToSpamFolder", ValueType::kSz, "True"};
inline constexpr Setting AutoCheck{kSettingsKey, "AutoCheck", ValueType::kSz, "True"};
inline constexpr Setting AutoFolders{kSettingsKey, "AutoFolders", ValueType::kSz, ""};
inline constexpr Setting SpamFolder{kSettingsKey, "SpamFolder", ValueType::kSz, ""};
inline constexpr Setting HideReportMessage{kSettingsKey, "HideReportMessage", ValueType::kSz, "False"};
inline constexpr Setting ShowStats{kSettingsKey, "ShowStats", ValueType::kSz, "1"};
inline constexpr Setting ImportOutlookSafeList{kSettingsKey, "ImportOutlookSafeList", ValueType::kSz, ""};
inline constexpr Setting ViewedTutorial{kSettingsKey, "ViewedTutorial", ValueType::kSz, ""};
inline constexpr Setting DisableProxySetup{kSettingsKey, "DisableProxySetup", ValueType::kSz, ""};
inline constexpr Setting ProxyType{kSettingsKey, "ProxyType", ValueType::kSz, "DEFAULT"};
inline constexpr Setting ProxyServer{kSettingsKey, "ProxyServer", ValueType::kSz, ""};
inline constexpr Setting ProxyPort{kSettingsKey, "ProxyPort", ValueType::kSz, ""};
inline constexpr Setting ProxyUser{kSettingsKey, "ProxyUser", ValueType::kSz, ""};
inline constexpr Setting ProxyPass{kSettingsKey, "ProxyPass", ValueType::kSz, ""};
inline constexpr Setting Debug{kSettingsKey, "Debug", ValueType::kSz, ""};
inline constexpr Setting MessagesProcessed{kSettingsKey, "MessagesProcessed", ValueType::kDword, "0"};
inline constexpr Setting SpamFound{kSettingsKey, "SpamFound", ValueType::kDword, "0"};
inline constexpr Setting SpamReported{kSettingsKey, "SpamReported", ValueType::kDword, "0"};
// Support pages of the two partner editions (ours: where clsUtility's
// showHelp sends a partner's users; absent means the built-in address).
inline constexpr Setting SupportPageBRWL{kSettingsKey, "SupportPageBRWL", ValueType::kSz,
                                         "https://www.brightwall.example/support/"};
inline constexpr Setting SupportPageTRN1{kSettingsKey, "SupportPageTRN1", ValueType::kSz,
                                         "https://www.trn1.example/support/"};
// The connection checker's test sites (ours): addresses joined by "^";
// absent means two well-known public home pages.
inline constexpr Setting KnownTestSites{kSettingsKey, "KnownTestSites", ValueType::kSz,
                                        "https://www.debian.org/^https://www.wikipedia.org/"};
// The edition code: "", "BRWL" or "TRN1".
inline constexpr Setting Custom{kVersionKey, "Custom", ValueType::kSz, ""};

}  // namespace settings
}  // namespace ostrella
