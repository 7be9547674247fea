// The constants every program of the suite must agree on: each is spelled
// here once, and both sides of every agreement refer to it (the engine that
// tags spam and the mail rule that matches the tag, the proxy and the
// accounts pointed at it, the classes and the callers that create them by
// ProgID).
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrella::suite {

// Appended to the subject line of spam by the engine; the Outlook Express
// mail rule moves messages whose subject contains it.
inline constexpr std::string_view kSubjectTag = "[Ostrella]";

// Where the POP3 filtering proxy listens unless told otherwise, and so where
// redirected accounts point.
inline constexpr std::string_view kProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kProxyPort = 3110;

// The ProgIDs of the Outlook Express engine's classes.
inline constexpr std::string_view kUtilityOEProgId = "OstrellaExpressUtil.clsUtilityOE";
inline constexpr std::string_view kUtilityProgId = "OstrellaExpressUtil.clsUtility";

// The ProgIDs of the Outlook side's mail-processing library and of the
// connection checker.
inline constexpr std::string_view kUtilityOutlookProgId = "OstrellaUtilOutlook.clsUtilityOutlook";
inline constexpr std::string_view kOutlookUtilityProgId = "OstrellaUtilOutlook.clsUtility";
inline constexpr std::string_view kNetConnectProgId = "OstrellaConnectionChecker.CNetConnect";

// The member identifier reports carry when the user has none.
inline constexpr std::string_view kDefaultMemberId = "0256";

// The edition codes of the two partner editions ("Custom" setting).
inline constexpr std::string_view kEditionBRWL = "BRWL";
inline constexpr std::string_view kEditionTRN1 = "TRN1";

// Program file names in the program folder, as other programs start them.
inline constexpr std::string_view kControlProgram = "OstrellaControl";
inline constexpr std::string_view kSpamAlertProgram = "OstrellaSpamAlert";
// The control panel's command-line argument that sets up the mail rule.
inline constexpr std::string_view kSetupRuleCommand = "setupExpressRule";

}  // namespace ostrella::suite
