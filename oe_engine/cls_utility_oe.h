// clsUtilityOE: the Outlook Express side's spam engine. The POP3 proxy hands
// it each retrieved message (checkForSpam) and passes on what comes back:
// the same text for a good message, the text with a tagged subject line for
// spam. It also reports messages to the reporting service at the user's
// request and keeps the safe, blocked and reported-domain lists.
//
// Each public member runs under its own error trap: a failure writes one log
// line with the member's tag and the error's description, and the member
// returns its neutral result (what it already did stays done).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "common/registry_layout.h"
#include "common/soap_client.h"
#include "platform/automation.h"

namespace ostrella::oe {

class clsUtilityOE : public automation::Dispatch {
 public:
  // Class_Initialize: makes the reporting-service client for spam checks.
  clsUtilityOE();
  // Class_Terminate.
  ~clsUtilityOE() override;

  // Reports the message as spam, blocks its sender and its body's domains.
  void ReportOEMessage(const std::string& strMessage);
  // Returns the message to pass on: tagged when spam. Starts the spam alert.
  std::string checkForSpam(const std::string& strOriginalMail);
  // The spam check proper; sets bolSpamFound when it judged the message spam.
  std::string cleanseSingleItem(const std::string& strEmail, bool& bolSpamFound);
  // Returns whether the address is on the safe list (it contains an entry;
  // isOnSafeList of common/lists.h).
  bool isEmailAddressOnWhitelist(const std::string& strEmailAddress);
  // Returns whether the address is on the blocked list (it equals an entry;
  // isOnBlockedList of common/lists.h).
  bool isEmailAddressOnBlacklist(const std::string& strEmailAddress);
  // Returns whether the body contains a reported domain.
  bool hasDomainBeenReportedBefore(const std::string& strBody);
  // Appends the tag (suite::kSubjectTag) to the first line of the header's subject field (any
  // spelling: subjectFieldEnd), or adds a field "Subject: [Ostrella]" at the
  // end of a header without one; both the argument and the result hold the
  // tagged text.
  std::string updateSubject(std::string& strEmail);
  void addToBlacklist(const std::string& strEmailAddress);
  void addToWhitelist(const std::string& strEmailAddress);
  // Adds the body's domains (upper case) to the reported domains.
  void addToDomainBlacklist(const std::string& strMessage);
  // Puts the sender on the safe list, then reports the message as not spam.
  void SafeListSender(const std::string& strMessage);
  // Reports the message as not spam.
  void ReportHAM(const std::string& strMessage);

 private:
  // Starts the spam alert with the number of new spam messages.
  void ShowSpamAlert(std::int16_t count);
  // checkForSpam and cleanseSingleItem without copying the message: the
  // tagged text when the message changes, nullopt when it goes on as it
  // came (a message of megabytes is then never copied).
  std::optional<std::string> checkForSpamChange(const std::string& strOriginalMail);
  std::optional<std::string> cleanseChange(const std::string& strEmail, bool& bolSpamFound);
  // hasDomainBeenReportedBefore on a view.
  bool bodyHasReportedDomain(std::string_view body);
  // The query list of one message, from the parser's findings.
  std::string queryListOf(std::string_view message);

  // The "Debug" switch is read once per outermost member call, not at every
  // trace line: a check writes a dozen lines, and each read is a hive
  // transaction that would cost more than the rest of the check.
  class CallScope {
   public:
    explicit CallScope(clsUtilityOE& engine);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    clsUtilityOE& engine_;
  };
  void trace(std::string_view text) const;

  // The settings a check reads, taken in one read transaction when the
  // check starts (each read is a transaction of its own otherwise, and a
  // check makes six); nothing changes them while it runs but the check's
  // own list edits, which read and write the store directly.
  struct CheckSettings {
    std::string debug, whiteList, blackList, safeSendersOnly, domainBlackList, alertNewSpamFound;
  };
  // Holds the settings for the outermost check: set while it runs.
  class CheckScope {
   public:
    explicit CheckScope(clsUtilityOE& engine);
    ~CheckScope();
    CheckScope(const CheckScope&) = delete;
    CheckScope& operator=(const CheckScope&) = delete;

   private:
    clsUtilityOE& engine_;
    bool owns_ = false;
  };
  // A setting's text: from the check's snapshot while one runs.
  std::string setting(const Setting& s) const;
  // Counts a checked message (and a spam one) in one write transaction.
  void countChecked(bool spam);

  std::optional<CheckSettings> check_;

  std::unique_ptr<SoapClient> client_;  // null when set-up failed
  int callDepth_ = 0;
  bool tracing_ = false;
};

}  // namespace ostrella::oe
