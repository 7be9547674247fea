// Mail rules: the registry reader and the matcher.
#include "sim/express/mail_rules.h"

#include <algorithm>

#include "common/settings.h"
#include "platform/ascii.h"
#include "sim/express/express_accounts.h"

namespace ostrella::sim {

namespace {

// Joins with a backslash, so join("Mail", "Criteria") gives "Mail\Criteria".
std::string join(std::string_view a, std::string_view b) {
  std::string path(a);
  path += '\\';
  path += b;
  return path;
}

// The names in the key's "Order" list, or all its subkeys when it has none.
Result<std::vector<std::string>> orderedKeys(const std::string& key) {
  // An error reading "Order" is passed on. A value holding only blanks counts as no list and falls
  // back to the subkeys.
  auto order = settings::getString(RootKey::kCurrentUser, key, "Order");
  if (!order) return order.error();
  std::vector<std::string> names;
  // Splits on single blanks and drops empty pieces, so "000  001" lists two names.
  for (std::string_view piece : ascii::split(*order, ' ')) {
    if (!piece.empty()) names.emplace_back(piece);
  }
  if (!names.empty()) return names;
  auto subKeys = settingsStore().subKeys(key);
  // A key that does not exist gives an empty list rather than an error, which is how a missing
  // rules key means no rules. Other errors are passed on.
  if (!subKeys && subKeys.error().code == Error::Code::kNotFound) return names;
  return subKeys;
}

// Type and the raw "Value" of each listed key that exists.
struct Record {
  std::uint32_t type = 0;
  std::string value;
};

// Reads records in the listed order and skips a listed name that has no key. Any failure to read a
// Type, or any error reading a Value, ends the whole read with that error. A record with no Value
// gets an empty string.
Result<std::vector<Record>> readRecords(const std::string& key) {
  auto names = orderedKeys(key);
  if (!names) return names.error();
  std::vector<Record> out;
  for (const std::string& name : *names) {
    const std::string path = join(key, name);
    auto exists = settingsStore().keyExists(path);
    if (!exists) return exists.error();
    if (!*exists) continue;
    auto type = settings::getDword(RootKey::kCurrentUser, path, "Type");
    if (!type) return type.error();
    auto value = settingsStore().getValue(path, "Value");
    if (!value) return value.error();
    out.push_back({*type, *value ? (*value)->data : std::string()});
  }
  return out;
}

// Returns the message up to and including the newline before the first empty line, so "A:
// b\r\n\r\nbody" gives "A: b\r\n". A message with no empty line is all header.
std::string_view headerOf(std::string_view message) {
  for (std::size_t pos = 0; pos < message.size();) {
    const auto eol = message.find('\n', pos);
    const std::size_t end = eol == std::string_view::npos ? message.size() : eol;
    std::string_view line = message.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return message.substr(0, pos);
    pos = end + 1;
  }
  return message;
}

// Only the subject test is known. An empty text never matches; otherwise it is a case-insensitive
// substring test, so "INVOICE" matches the subject "Re: invoice 7". Any other type fails and so
// fails its whole rule.
bool criterionMatches(const RuleCriterion& criterion, std::string_view message) {
  switch (criterion.type) {
    case kCriterionSubjectContains:
      return !criterion.value.empty() &&
             ascii::findIgnoreCase(messageSubject(message), criterion.value) != std::string::npos;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<MailRule>> readMailRules(std::string_view identity) {
  const std::string rulesKey = join(join(kIdentitiesKey, identity), kMailRulesKey);
  auto names = orderedKeys(rulesKey);
  if (!names) return names.error();
  std::vector<MailRule> rules;
  for (const std::string& name : *names) {
    const std::string key = join(rulesKey, name);
    auto exists = settingsStore().keyExists(key);
    if (!exists) return exists.error();
    // A listed name with no key is skipped.
    if (!*exists) continue;
    MailRule rule;
    rule.key = name;
    auto ruleName = settings::getString(RootKey::kCurrentUser, key, "Name");
    // Both values are read before either is checked, and a failure of either ends the read with
    // that error.
    auto enabled = settings::getDword(RootKey::kCurrentUser, key, "Enabled");
    if (!ruleName) return ruleName.error();
    if (!enabled) return enabled.error();
    rule.name = std::move(*ruleName);
    // Only the value 1 enables a rule; 0 or any other number leaves it off.
    rule.enabled = *enabled == 1;
    auto criteria = readRecords(join(key, "Criteria"));
    if (!criteria) return criteria.error();
    for (auto& r : *criteria) {
      // The control panel writes the text with zero bytes after it.
      const auto zero = r.value.find('\0');
      if (zero != std::string::npos) r.value.resize(zero);
      rule.criteria.push_back({r.type, std::move(r.value)});
    }
    auto actions = readRecords(join(key, "Actions"));
    if (!actions) return actions.error();
    // Action values are kept byte for byte, since moveTarget checks their exact length and cutting
    // at a zero byte would change it.
    for (auto& r : *actions) rule.actions.push_back({r.type, std::move(r.value)});
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Searches only the header part, and only the first Subject line counts. A continuation line is
// appended as it stands, with its leading blank, so "Subject:  Hi\r\n there" gives "Hi there". The
// next line that does not start with a blank or tab ends the value.
std::string messageSubject(std::string_view message) {
  const std::string_view header = headerOf(message);
  std::string subject;
  bool inSubject = false;
  for (std::size_t pos = 0; pos < header.size();) {
    const auto eol = header.find('\n', pos);
    const std::size_t end = eol == std::string_view::npos ? header.size() : eol;
    std::string_view line = header.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    if (inSubject) {
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        subject += line;  // unfolding removes the line break only
        continue;
      }
      break;
    }
    constexpr std::string_view kField = "subject:";
    // The colon must follow the name directly, so "Subject :" is not recognised.
    if (line.size() >= kField.size() && ascii::equalsIgnoreCase(line.substr(0, kField.size()), kField)) {
      line.remove_prefix(kField.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      subject = std::string(line);
      inSubject = true;
    }
  }
  return subject;
}

bool ruleMatches(const MailRule& rule, std::string_view message) {
  // A rule with no criteria is refused here, because all_of over an empty list would return true.
  if (!rule.enabled || rule.criteria.empty()) return false;
  return std::all_of(rule.criteria.begin(), rule.criteria.end(),
                     [&](const RuleCriterion& c) { return criterionMatches(c, message); });
}

const MailRule* firstMatchingRule(const std::vector<MailRule>& rules, std::string_view message) {
  for (const auto& rule : rules) {
    // Rules are tried in their stored order, so an earlier rule wins. The returned pointer points
    // into `rules` and holds only while that vector is unchanged.
    if (ruleMatches(rule, message)) return &rule;
  }
  return nullptr;
}

std::optional<FolderRef> moveTarget(const MailRule& rule) {
  for (const auto& action : rule.actions) {
    if (action.type != kActionMoveToFolder) continue;
    // Only the first move action counts. If its value is not exactly the reference size, no target
    // is returned, even if a later move action would fit.
    if (action.value.size() != FolderRef().size()) return std::nullopt;
    FolderRef ref{};
    std::transform(action.value.begin(), action.value.end(), ref.begin(),
                   [](char c) { return static_cast<std::uint8_t>(c); });
    return ref;
  }
  return std::nullopt;
}

// Every way out falls back to the Inbox: no matching rule, a matching rule with no usable move
// action, or a reference the store does not know.
FolderId destinationFolder(const std::vector<MailRule>& rules, const ExpressStore& store, std::string_view message) {
  const MailRule* rule = firstMatchingRule(rules, message);
  if (!rule) return store.inbox();
  auto target = moveTarget(*rule);
  if (!target) return store.inbox();
  return store.folderByRef(*target).value_or(store.inbox());
}

}  // namespace ostrella::sim
