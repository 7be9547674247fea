// clsUtilityOE: verdict, subject tag, counters, reports and list edits.
#include "oe_engine/cls_utility_oe.h"

#include <algorithm>
#include <stdexcept>

#include "common/gateway.h"
#include "common/lists.h"
#include "common/error_trap.h"
#include "common/log.h"
#include "common/message_parser.h"
#include "common/suite.h"
#include "oe_engine/registry_calls.h"
#include "oe_engine/message_fields.h"
#include "platform/ascii.h"
#include "platform/launcher.h"

namespace ostrella::oe {

namespace {

using automation::Param;
using automation::ParamType;
using automation::Variant;

// Each error tag is this prefix plus the member's name, for example
// "OstrellaUtilOutlook.UtilityOE.checkForSpam".
constexpr std::string_view kTagPrefix = "OstrellaUtilOutlook.UtilityOE.";

// The member `name`'s error trap (common/error_trap.h).
template <class Body>
void trap(std::string_view name, Body&& body) noexcept {
  // Declared noexcept, so whatever the body throws must end inside trapWithTag; the members set
  // their default answer before calling trap, so a body that stops partway returns that default.
  trapWithTag(kTagPrefix, name, std::forward<Body>(body));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Only ASCII spaces are removed, not tabs: "  ab  " becomes "ab". The list edits use this only for
// the length test and store the untrimmed text.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Handlers for the dispatch table.
automation::Dispatch::Handler stringToString(std::string (*scan)(std::string_view)) {
  // Wraps a free field reader: it reads argument 0 as a string and returns the reader's text as a
  // string Variant.
  return [scan](std::vector<Variant>& args) { return Result<Variant>(Variant(scan(args[0].asString()))); };
}

}  // namespace

clsUtilityOE::clsUtilityOE() {
  // The CallScope comes first so that tracing_ is read from the Debug setting before "Init" is
  // traced; a failed gateway client leaves client_ empty, and cleanseChange checks for that.
  CallScope scope(*this);
  trace("Init");
  trap("Initialize", [&] { client_ = need(makeGatewayClient()); });

  const Param str{ParamType::kString, false};
  // action and test adapt a member taking one string: action returns an empty Variant, test
  // returns the member's bool.
  auto action = [this](void (clsUtilityOE::*member)(const std::string&)) {
    return [this, member](std::vector<Variant>& args) {
      (this->*member)(args[0].asString());
      return Result<Variant>(Variant());
    };
  };
  auto test = [this](bool (clsUtilityOE::*member)(const std::string&)) {
    return [this, member](std::vector<Variant>& args) { return Result<Variant>(Variant((this->*member)(args[0].asString()))); };
  };
  // Interface order, as callers that bind by position expect.
  addMember("ReportOEMessage", {str}, action(&clsUtilityOE::ReportOEMessage));
  addMember("GetFrom", {str}, stringToString(&GetFrom));
  addMember("GetFullSubjectLine", {str}, stringToString(&GetFullSubjectLine));
  addMember("GetTo", {str}, stringToString(&GetTo));
  addMember("GetHeaders", {str}, stringToString(&GetHeaders));
  addMember("GetBody", {str}, stringToString(&GetBody));
  addMember("GetDate", {str}, stringToString(&GetDate));
  // checkForSpamChange yields a value only for a message it tagged; otherwise the handler returns
  // the caller's own argument Variant.
  addMember("checkForSpam", {str}, [this](std::vector<Variant>& args) {
    // A message that goes on unchanged is the caller's own text, shared
    // back: a caller can tell it by identity, and nothing is copied.
    if (auto tagged = checkForSpamChange(args[0].asString())) return Result<Variant>(Variant(std::move(*tagged)));
    return Result<Variant>(args[0]);
  });
  // The second argument is in/out: it is read, passed by reference and written back. cleanseChange
  // only ever sets it to true, so a caller who passes true always gets true back.
  addMember("cleanseSingleItem", {str, Param{ParamType::kBool, true}}, [this](std::vector<Variant>& args) {
    bool spam = args[1].asBool();
    std::string result = cleanseSingleItem(args[0].asString(), spam);
    args[1] = Variant(spam);
    return Result<Variant>(Variant(std::move(result)));
  });
  addMember("isEmailAddressOnWhitelist", {str}, test(&clsUtilityOE::isEmailAddressOnWhitelist));
  addMember("isEmailAddressOnBlacklist", {str}, test(&clsUtilityOE::isEmailAddressOnBlacklist));
  addMember("hasDomainBeenReportedBefore", {str}, test(&clsUtilityOE::hasDomainBeenReportedBefore));
  // The caller's string is tagged in place through mutableString, and the tagged text is also
  // returned.
  addMember("updateSubject", {Param{ParamType::kString, true}}, [this](std::vector<Variant>& args) {
    return Result<Variant>(Variant(updateSubject(args[0].mutableString())));
  });
  addMember("addToBlacklist", {str}, action(&clsUtilityOE::addToBlacklist));
  addMember("addToWhitelist", {str}, action(&clsUtilityOE::addToWhitelist));
  addMember("addToDomainBlacklist", {str}, action(&clsUtilityOE::addToDomainBlacklist));
  addMember("SafeListSender", {str}, action(&clsUtilityOE::SafeListSender));
  addMember("ReportHAM", {str}, action(&clsUtilityOE::ReportHAM));
}

clsUtilityOE::~clsUtilityOE() {
  // The scope makes the "Terminate" trace follow the Debug setting, just as "Init" does.
  CallScope scope(*this);
  trace("Terminate");
}

clsUtilityOE::CallScope::CallScope(clsUtilityOE& engine) : engine_(engine) {
  // Only the outermost call reads the Debug setting; nested calls keep the outer call's tracing_
  // until the depth drops back to zero in ~CallScope.
  if (engine_.callDepth_++ == 0) engine_.tracing_ = engine_.setting(settings::Debug) == "True";
}

clsUtilityOE::CheckScope::CheckScope(clsUtilityOE& engine) : engine_(engine) {
  // A nested check (cleanseChange inside checkForSpamChange) finds the snapshot already taken and
  // does not own it, so only the outermost scope clears it.
  if (engine_.check_) return;
  CheckSettings taken;
  // The six settings are read together in one snapshot, so one check sees a consistent set even if
  // another process writes in between.
  const Status st = settingsStore().snapshot([&]() -> Status {
    taken.debug = getString(settings::Debug);
    taken.whiteList = getString(settings::WhiteList);
    taken.blackList = getString(settings::BlackList);
    taken.safeSendersOnly = getString(settings::SafeSendersOnly);
    taken.domainBlackList = getString(settings::DomainBlackList);
    taken.alertNewSpamFound = getString(settings::AlertNewSpamFound);
    return {};
  });
  // Without a snapshot every read goes to the store as before.
  if (!st) return;
  engine_.check_ = std::move(taken);
  owns_ = true;
}

clsUtilityOE::CheckScope::~CheckScope() {
  if (owns_) engine_.check_.reset();
}

// A setting is matched by the address of its Setting object, not by name. Any setting outside the
// six, or any setting read while no snapshot is held, is read from the store.
std::string clsUtilityOE::setting(const Setting& s) const {
  if (check_) {
    const struct {
      const Setting& setting;
      const std::string& value;
    } taken[] = {{settings::Debug, check_->debug},
                 {settings::WhiteList, check_->whiteList},
                 {settings::BlackList, check_->blackList},
                 {settings::SafeSendersOnly, check_->safeSendersOnly},
                 {settings::DomainBlackList, check_->domainBlackList},
                 {settings::AlertNewSpamFound, check_->alertNewSpamFound}};
    for (const auto& t : taken)
      if (&t.setting == &s) return t.value;
  }
  return getString(s);
}

void clsUtilityOE::countChecked(bool spam) {
  // The whole transaction fails if either increment fails, so on success both counters moved
  // together.
  const Status st = settingsStore().transaction([&]() -> Status {
    if (spam)
      if (auto r = settings::incrementCounter(settings::SpamFound); !r) return r.error();
    if (auto r = settings::incrementCounter(settings::MessagesProcessed); !r) return r.error();
    return {};
  });
  if (st) return;
  // The transaction rolled back (a busy store): one at a time, each kept
  // for the next write when the store stays busy, so no count is lost.
  if (spam) incrementCounter(settings::SpamFound);
  incrementCounter(settings::MessagesProcessed);
}

clsUtilityOE::CallScope::~CallScope() { --engine_.callDepth_; }

void clsUtilityOE::trace(std::string_view text) const {
  if (tracing_) debugTrace(text);
}

// Asks queryList about the header addresses and the body domains; callers treat an empty result as
// nothing to ask the service about.
std::string clsUtilityOE::queryListOf(std::string_view message) {
  MessageParser parser;
  const std::string headers = GetHeaders(message);
  trace("GOT HEADERS");
  const auto addresses = parser.HeaderAddresses(headers);
  trace("GOT ADV IPS");
  const auto domains = parser.BodyDomains(bodyOf(message));
  trace("GOT DOMAINS");
  return queryList(addresses, domains);
}

std::string clsUtilityOE::checkForSpam(const std::string& strOriginalMail) {
  auto tagged = checkForSpamChange(strOriginalMail);
  // When nothing was tagged, the caller gets a copy of the original text.
  return tagged ? std::move(*tagged) : strOriginalMail;
}

std::optional<std::string> clsUtilityOE::checkForSpamChange(const std::string& strOriginalMail) {
  std::optional<std::string> result;
  // The CheckScope is built before the CallScope, so the Debug read that decides tracing already
  // comes from the snapshot.
  CheckScope check(*this);
  CallScope scope(*this);
  trap("checkForSpam", [&] {
    trace("CLEANSE START: " + std::to_string(strOriginalMail.size()));
    bool spam = false;
    auto checked = cleanseChange(strOriginalMail, spam);
    trace("CLEANSE DONE");
    // Any value other than exactly "False", including "false", shows the alert, with a count of 1
    // for each spam message.
    if (spam && setting(settings::AlertNewSpamFound) != "False") ShowSpamAlert(1);
    result = std::move(checked);
  });
  return result;
}

std::string clsUtilityOE::cleanseSingleItem(const std::string& strEmail, bool& bolSpamFound) {
  auto tagged = cleanseChange(strEmail, bolSpamFound);
  return tagged ? std::move(*tagged) : strEmail;
}

std::optional<std::string> clsUtilityOE::cleanseChange(const std::string& strEmail, bool& bolSpamFound) {
  std::optional<std::string> result;
  CheckScope check(*this);
  CallScope scope(*this);
  // When the body stops partway, result stays empty and bolSpamFound keeps its value, so the
  // caller sees the message as unchanged.
  trap("cleanseSingleItem", [&] {
    trace("START CLEANSE");
    trace("GOT NEW EMAIL");
    bool spam = false;
    const std::string from = GetFrom(strEmail);
    trace("GOT FROM");
    // A safe sender passes; nothing else is looked at.
    if (!isEmailAddressOnWhitelist(from)) {
      trace("WHITELIST");
      // With SafeSendersOnly set to "True", every sender not on the whitelist is spam; the
      // blacklist and the service are not consulted.
      if (setting(settings::SafeSendersOnly) == "True") spam = true;
      // A view: the body of a large message is not copied.
      const std::string_view body = bodyOf(strEmail);
      trace("BODY");
      if (!spam) spam = isEmailAddressOnBlacklist(from);
      trace("BEFORE HEADERS");
      if (!spam) {
        const std::string list = queryListOf(strEmail);
        if (!list.empty()) {
          trace("CHECK SOAP");
          // client_ is empty only when the constructor failed to make the gateway client; the trap
          // then logs this text and nothing is counted.
          if (!client_) throw Trapped("the reporting-service client is not set up");
          spam = need(client_->isItemSpam(list));
          trace("CHECK SOAP COMPLETE");
        }
      }
      if (spam) {
        // Only a message that changes is copied.
        std::string tagged = strEmail;
        updateSubject(tagged);
        result = std::move(tagged);
        bolSpamFound = true;
        // The report is built from the untagged original. ReportOEMessage also adds the sender and
        // the body's domains to the blocked lists.
        if (bodyHasReportedDomain(body)) ReportOEMessage(strEmail);
      }
    }
    // Both counters in one write transaction (SpamFound when spam).
    countChecked(spam);
    trace("CLEANSE DONE");
  });
  return result;
}

bool clsUtilityOE::isEmailAddressOnWhitelist(const std::string& strEmailAddress) {
  bool answer = false;
  CallScope scope(*this);
  trap("isEmailAddressOnWhiteList", [&] {
    // The whitelist comes from the snapshot when one is held. The tag here spells "WhiteList",
    // unlike the member name.
    answer = isOnSafeList(setting(settings::WhiteList), strEmailAddress);
  });
  return answer;
}

bool clsUtilityOE::isEmailAddressOnBlacklist(const std::string& strEmailAddress) {
  bool answer = false;
  CallScope scope(*this);
  trap("isEmailAddressOnBlackList", [&] {
    answer = isOnBlockedList(setting(settings::BlackList), strEmailAddress);
  });
  return answer;
}

bool clsUtilityOE::hasDomainBeenReportedBefore(const std::string& strBody) { return bodyHasReportedDomain(strBody); }

bool clsUtilityOE::bodyHasReportedDomain(std::string_view body) {
  bool answer = false;
  CallScope scope(*this);
  // True when any entry of the domain blacklist occurs in the body; with no snapshot held, the
  // list is read from the store on every call.
  trap("hasDomainBeenReportedBefore", [&] { answer = anyListEntryIn(setting(settings::DomainBlackList), body); });
  return answer;
}

std::string clsUtilityOE::updateSubject(std::string& strEmail) {
  CallScope scope(*this);
  trap("updateSubject", [&] {
    // Testing tracing_ before concatenating means a large message is not copied into a trace text
    // when tracing is off.
    if (tracing_) trace("BEFORE UPDATE SUBJECT: " + strEmail);
    // The tag goes to the end of the first line of the header's subject
    // field, however its name is spelt; the mail rule can only move spam
    // that has a subject, so a message without one gets a field of its own.
    if (const std::size_t end = subjectFieldEnd(strEmail); end != std::string::npos)
      strEmail.insert(end, suite::kSubjectTag);
    else
      strEmail.insert(headerEnd(strEmail), "Subject: " + std::string(suite::kSubjectTag) + "\r\n");
    if (tracing_) trace("AFTER UPDATE SUBJECT: " + strEmail);
  });
  // Returns a copy of the text as it stands, tagged or not, even when the trap stopped the body.
  return strEmail;
}

void clsUtilityOE::ShowSpamAlert(std::int16_t count) {
  CallScope scope(*this);
  // The count is passed as the program's only argument, so ShowSpamAlert(1) starts it with "1".
  trap("ShowSpamAlert", [&] { need(shell::processLauncher()->startProgram(suite::kSpamAlertProgram, {std::to_string(count)})); });
}

void clsUtilityOE::ReportOEMessage(const std::string& strMessage) {
  CallScope scope(*this);
  trap("ReportOEMessage", [&] {
    const std::string to = GetTo(strMessage);
    // MemberID is read from the store directly; it is not among the snapshot's settings.
    const std::string text = reportText(GetHeaders(strMessage), getString(settings::MemberID), GetBody(strMessage));
    // A fresh client for each report; the one for checks stays untouched.
    auto client = need(makeGatewayClient());
    need(client->call("reportSpamByMemberID", {to, text}));
    addToBlacklist(GetFrom(strMessage));
    addToDomainBlacklist(strMessage);
    incrementCounter(settings::SpamReported);
  });
}

void clsUtilityOE::ReportHAM(const std::string& strMessage) {
  CallScope scope(*this);
  trap("ReportHam", [&] {
    auto client = need(makeGatewayClient());
    const std::string list = queryListOf(strMessage);
    // A client is made even when the list is empty; then no call is sent, but the trace is still
    // written.
    if (!list.empty()) need(client->call("ReportHAM", {getString(settings::MemberID), list}));
    trace("REPORTED AS HAM");
  });
}

void clsUtilityOE::SafeListSender(const std::string& strMessage) {
  CallScope scope(*this);
  trap("SafeListSender", [&] {
    // The sender is whitelisted first; ReportHAM has its own trap, so a failed report does not
    // undo the whitelist entry.
    addToWhitelist(GetFrom(strMessage));
    ReportHAM(strMessage);
  });
}

void clsUtilityOE::addToBlacklist(const std::string& strEmailAddress) {
  CallScope scope(*this);
  trap("addToBlackList", [&] {
    if (trimSpaces(strEmailAddress).size() < 5) return;
    if (strEmailAddress.find_first_of("=><") != std::string::npos) return;
    need(addListEntry(settings::BlackList, strEmailAddress));
  });
}

void clsUtilityOE::addToWhitelist(const std::string& strEmailAddress) {
  CallScope scope(*this);
  trap("addToWhiteList", [&] { need(addListEntry(settings::WhiteList, strEmailAddress)); });
}

void clsUtilityOE::addToDomainBlacklist(const std::string& strMessage) {
  CallScope scope(*this);
  trap("addToDomainBlackList", [&] {
    MessageParser parser;
    const auto domains = parser.BodyDomains(GetBody(strMessage));
    // The last element of the parser's array is never used.
    for (std::size_t i = 0; i + 1 < domains.size(); ++i) {
      const std::string& domain = domains[i];
      // Short entries, entries with "=", ">" or "<", and any domain containing "w3.org" or
      // "sorbs." are skipped; for example, "example.com" is stored as "EXAMPLE.COM".
      if (trimSpaces(domain).size() < 5 || domain.find_first_of("=><") != std::string::npos ||
          contains(domain, "w3.org") || contains(domain, "sorbs.")) {
        trace("SKIP: " + domain);
        continue;
      }
      const std::string upper = ascii::upper(domain);
      trace("DOMAIN:" + upper);
      // A failed add makes need throw, which ends the loop, so the domains after it are not added.
      need(addListEntry(settings::DomainBlackList, upper, ListCase::kUpper));
    }
  });
}

}  // namespace ostrella::oe
