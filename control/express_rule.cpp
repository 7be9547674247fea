// The Outlook Express mail rule and the Spam folder identifier.
#include "control/express_rule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "common/suite.h"
#include "control/express_accounts.h"
#include "control/registry_calls.h"
#include "platform/ascii.h"

namespace ostrella::control {

namespace {

constexpr RootKey kRoot = RootKey::kCurrentUser;

constexpr std::uint32_t kRulesVersion = 327680;  // 0x50000
constexpr std::uint32_t kActionMoveTo = 6;
constexpr std::uint32_t kCriterionSubject = 8;
constexpr std::uint32_t kValueTypeBinary = 65;

struct FileSpan {
  const char* file;
  std::streamoff offset;
  std::size_t length;
  std::size_t into;  // first identifier byte it fills
};
constexpr FileSpan kFolderSpan{"Folders.dbx", 9404, 8, 0};
constexpr FileSpan kSpamSpan{"Spam.dbx", 9952, 4, 8};

std::string join(std::string_view a, std::string_view b) {
  std::string path(a);
  path += '\\';
  path += b;
  return path;
}

// Copies the span's bytes into the identifier; false when the file is not
// there. Only the bytes needed are read: the store files can be large.
bool copySpan(const std::string& folder, const FileSpan& span, SpamFolderId& identifier) {
  const std::filesystem::path file = folder + span.file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  std::fill_n(identifier.begin() + static_cast<std::ptrdiff_t>(span.into), span.length, 0);
  std::ifstream in(file, std::ios::binary);
  if (!in) return true;  // there but unreadable: the bytes stay zero, as for a short file
  in.seekg(span.offset);
  char bytes[8] = {};
  in.read(bytes, static_cast<std::streamsize>(span.length));
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  std::copy_n(bytes, got, identifier.begin() + static_cast<std::ptrdiff_t>(span.into));
  return true;
}

std::string threeDigits(unsigned n) {
  char text[16];
  std::snprintf(text, sizeof text, "%03u", n);
  return text;
}

// The rule key: three digits from the count of existing rule keys, or, when
// the user's keys leave gaps and that name is taken, the next free one, so
// no rule of the user's is overwritten. Empty when all 1000 are taken.
std::string newRuleKeyName(const std::vector<std::string>& existing) {
  auto taken = [&](const std::string& name) {
    return std::any_of(existing.begin(), existing.end(), [&](const std::string& e) { return ascii::equalsIgnoreCase(e, name); });
  };
  const auto start = static_cast<unsigned>(existing.size());
  for (unsigned i = 0; i < 1000; ++i) {
    const std::string name = threeDigits((start + i) % 1000);
    if (!taken(name)) return name;
  }
  return {};
}

void writeRule(const std::string& identityKey, const SpamFolderId& identifier,
               const std::vector<std::string>& existing) {
  const std::string rules = join(identityKey, kRulesKey);
  const std::string mail = join(identityKey, kMailRulesKey);
  [[maybe_unused]] auto a = settingsStore().createKey(rules);
  [[maybe_unused]] auto b = settingsStore().createKey(mail);
  const std::string key = newRuleKeyName(existing);
  if (key.empty()) return;

  const std::string order = getString(kRoot, mail, "Order");
  saveString(kRoot, mail, "Order", order.empty() ? key : order + " " + key);
  savedword(kRoot, mail, "Version", kRulesVersion);

  const std::string rule = join(mail, key);
  saveString(kRoot, rule, "Name", kRuleName);
  savedword(kRoot, rule, "Enabled", 1);
  savedword(kRoot, rule, "Version", 1);

  const std::string actions = join(rule, "Actions");
  saveString(kRoot, actions, "Order", "000");
  const std::string action = join(actions, "000");
  savedword(kRoot, action, "Type", kActionMoveTo);
  savedword(kRoot, action, "Flags", 0);
  savedword(kRoot, action, "ValueType", kValueTypeBinary);
  saveBinary(kRoot, action, "Value",
             std::string_view(reinterpret_cast<const char*>(identifier.data()), identifier.size()));

  const std::string criteria = join(rule, "Criteria");
  saveString(kRoot, criteria, "Order", "000");
  const std::string criterion = join(criteria, "000");
  savedword(kRoot, criterion, "Type", kCriterionSubject);
  savedword(kRoot, criterion, "Flags", 0);
  savedword(kRoot, criterion, "Logic", 0);
  savedword(kRoot, criterion, "ValueType", kValueTypeBinary);
  saveBinary(kRoot, criterion, "Value", ruleCriterionBytes());
}

}  // namespace

std::string ruleCriterionBytes() {
  std::string bytes(suite::kSubjectTag);
  bytes.append(3, '\0');
  return bytes;
}

std::string expressStoreFolder(std::string_view identity) {
  std::string path = getString(kRoot, join(join(kIdentitiesKey, identity), kExpressKey), "Store Root");
  if (path.empty()) return path;
  if (path.back() != '/') path += '/';
  const auto first = path.find('%');
  const auto last = path.rfind('%');
  if (first != std::string::npos && last > first) {
    const std::string name = path.substr(first + 1, last - first - 1);
    // An unset variable would expand to nothing and quietly move the store
    // to another folder; the reference stays, so no file is found instead.
    if (const char* value = std::getenv(name.c_str())) {
      path = ascii::replaceAll(path, "%" + name + "%", value);
    }
  }
  return path;
}

bool readSpamFolderId(std::string_view identity, SpamFolderId& identifier) {
  const std::string folder = expressStoreFolder(identity);
  if (folder.empty()) return false;
  if (!copySpan(folder, kFolderSpan, identifier)) return false;
  return copySpan(folder, kSpamSpan, identifier);
}

void setupExpressRule() {
  for (const std::string& identity : enumSubKeys(kRoot, kIdentitiesKey)) {
    const std::string identityKey = join(kIdentitiesKey, identity);
    const std::string mail = join(identityKey, kMailRulesKey);
    const std::vector<std::string> existing = enumSubKeys(kRoot, mail);
    const bool hasRule = std::any_of(existing.begin(), existing.end(), [&](const std::string& key) {
      return isNumericKeyName(key) && getString(kRoot, join(mail, key), "Name") == kRuleName;
    });
    if (hasRule) continue;
    SpamFolderId identifier{};
    if (!readSpamFolderId(identity, identifier)) continue;
    writeRule(identityKey, identifier, existing);
  }
}

}  // namespace ostrella::control
