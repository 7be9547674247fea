// The safe wrappers over mail items that read MAPI properties by tag, and
// the class registration of the mail store's creatable classes.
#pragma once

#include <cstdint>
#include <string_view>

#include "mail_store/model_object.h"

namespace ostrella::mailstore {

// The MAPI string properties the suite reads through SafeMailItem.Fields.
inline constexpr std::int32_t kTagSenderEmailAddress = 0x0C1F001E;
inline constexpr std::int32_t kTagTransportHeaders = 0x007D001E;
inline constexpr std::int32_t kTagSmtpAddress = 0x39FE001E;
inline constexpr std::int32_t kTagRecipientAddress2 = 0x403E001E;
inline constexpr std::int32_t kTagEmailAddress = 0x3003001E;

inline constexpr std::string_view kSafeMailItemProgId = "Redemption.SafeMailItem";
inline constexpr std::string_view kSafeContactItemProgId = "Redemption.SafeContactItem";
inline constexpr std::string_view kMapiUtilsProgId = "Redemption.MAPIUtils";
inline constexpr std::string_view kApplicationProgId = "Outlook.Application";

// SafeMailItem: Item (set to a mail item), Fields(tag), Recipients (each
// with Fields(tag) and Address), Body, HTMLBody. A tag the item does not
// have gives "".
ObjectRef makeSafeMailItem();
// SafeContactItem: Item (set to a contact), Email1Address.
ObjectRef makeSafeContactItem();
// MAPIUtils: Cleanup (nothing to release here).
ObjectRef makeMapiUtils();

// Registers the three wrappers and "Outlook.Application" (an application
// over the store StoreConfig::fromEnvironment() names) in the class table.
void registerMailStoreClasses();

}  // namespace ostrella::mailstore
