// The channel between the mail program's side of the bridge and its worker
// in the control panel's process: six named events, and the clipboard that
// carries a message's source.
#pragma once

#include <chrono>
#include <string_view>

namespace ostrella::oe {

inline constexpr std::string_view kReportRequestEvent = "Ostrella_OE_REQ_Event";
inline constexpr std::string_view kSafeListRequestEvent = "Ostrella_OE_SafeList_REQ_Event";
inline constexpr std::string_view kAcknowledgeEvent = "Ostrella_OE_ACK_Event";
inline constexpr std::string_view kMainEvent = "Ostrella_Main";
inline constexpr std::string_view kReportsEvent = "Ostrella_Reports";
inline constexpr std::string_view kSpamFolderCreatedEvent = "Ostrella_SpamFolderCreated";

// How long the mail program waits for the worker to take a request.
inline constexpr std::chrono::milliseconds kAcknowledgeBound{10000};

// The shared section that holds the global hook's handle, so that the hook
// procedure in every process passes events on with it and DisableAddin can
// remove the hook.
inline constexpr std::string_view kHookSection = "OEBridge.Express";

}  // namespace ostrella::oe
