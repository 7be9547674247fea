// The stand-in mail program's mail rules: read from an identity's rule
// records in the registry, and applied to each message as it is downloaded.
// Reading and matching are apart, so the matcher is tested with plain
// tables.
//
// Understood: criterion type 8, "the subject contains" the criterion's
// value (its bytes up to the first zero byte), compared ASCII-case-
// insensitively; action type 6, "move to the folder" whose 12-byte
// identifier is the action's value. A rule matches when it is enabled and
// all its criteria match; a rule with no criteria, an unknown criterion
// type or an empty subject text never matches, so a record this program
// does not understand moves nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sim/express/express_store.h"

namespace ostrella::sim {

// Below an identity's key.
inline constexpr std::string_view kMailRulesKey = "Software\\Microsoft\\Outlook Express\\5.0\\Rules\\Mail";

inline constexpr std::uint32_t kCriterionSubjectContains = 8;
inline constexpr std::uint32_t kActionMoveToFolder = 6;

struct RuleCriterion {
  std::uint32_t type = 0;
  std::string value;  // the "Value" bytes up to the first zero byte
};

struct RuleAction {
  std::uint32_t type = 0;
  std::string value;  // the "Value" bytes as stored
};

struct MailRule {
  std::string key;  // the rule key's name ("000")
  std::string name;
  bool enabled = false;
  std::vector<RuleCriterion> criteria;  // in the "Order" of "Criteria"
  std::vector<RuleAction> actions;      // in the "Order" of "Actions"
};

// Returns the identity's mail rules in the "Order" list of its rules key
// (criteria and actions likewise in the "Order" of theirs); a name in a
// list without a key is skipped, a key missing from the list is not in
// force; a key without an "Order" value lists all its subkeys. No rules
// key: no rules.
Result<std::vector<MailRule>> readMailRules(std::string_view identity);

// Returns the first header line named Subject (ASCII case ignored) of a raw
// message with its continuation lines joined, without the field name and
// the blank after the colon; "" when the header has none.
std::string messageSubject(std::string_view message);

// Returns whether the rule is enabled and all its (at least one) criteria
// match the message.
bool ruleMatches(const MailRule& rule, std::string_view message);

// Returns the first rule that matches the message, or nullptr.
const MailRule* firstMatchingRule(const std::vector<MailRule>& rules, std::string_view message);

// Returns the 12-byte target of the rule's first move action, if it has one
// of the right length.
std::optional<FolderRef> moveTarget(const MailRule& rule);

// Returns where a downloaded message goes: the folder the first matching
// rule moves it to, or the Inbox when no rule matches or the matching
// rule's target is not a folder of `store`.
FolderId destinationFolder(const std::vector<MailRule>& rules, const ExpressStore& store, std::string_view message);

}  // namespace ostrella::sim
