// libFuzzer target: the subject reader and the matcher on any message
// bytes, with their promises checked (a subject is one line; a rule whose
// text is the subject matches it, whatever the case of its letters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "sim/express/mail_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string subject = ostrella::sim::messageSubject(message);
  if (subject.find('\n') != std::string::npos) std::abort();
  if (subject.size() > size) std::abort();
  ostrella::sim::MailRule rule;
  rule.enabled = true;
  rule.criteria.push_back({ostrella::sim::kCriterionSubjectContains, ostrella::ascii::upper(subject)});
  const bool matches = ostrella::sim::ruleMatches(rule, message);
  if (matches != !subject.empty()) std::abort();
  return 0;
}
