// List merge and the start-up clean-up of the safe and blocked lists.
#include "common/lists.h"

#include "common/log.h"
#include "common/settings.h"
#include "platform/ascii.h"

namespace ostrella {

std::string mergeListEntry(std::string_view list, std::string_view entry) {
  // An empty entry would match every address on the safe list.
  if (entry.empty()) return std::string(list);
  if (list.empty()) return std::string(entry);
  // Only a whole equal entry counts as present. A substring test would take
  // "ss@x" for present beside "boss@x^...", and the blocked list, which
  // matches whole addresses, would then never block "ss@x".
  for (auto present : ascii::split(list, '^'))
    if (present == entry) return std::string(list);
  std::string merged(list);
  merged.append("^").append(entry);
  return merged;
}

bool anyListEntryIn(std::string_view list, std::string_view text) {
  // Every entry is tested in turn; an empty one would be contained in
  // every text, so it counts as no entry at all.
  if (list.empty()) return false;
  const std::string lowerText = ascii::lower(text);  // a body can be megabytes: lowered once
  for (auto entry : ascii::split(list, '^'))
    if (!entry.empty() && lowerText.find(ascii::lower(entry)) != std::string::npos) return true;
  return false;
}

bool isOnSafeList(std::string_view list, std::string_view address) {
  // Only whole entries count: a fragment of the list's text (a sender "o"
  // against "friend@example.org") is no safe sender.
  return !address.empty() && anyListEntryIn(list, address);
}

bool isOnBlockedList(std::string_view list, std::string_view address) {
  if (address.empty()) return false;
  for (auto entry : ascii::split(list, '^'))
    if (ascii::equalsIgnoreCase(entry, address)) return true;
  return false;
}

Status addListEntry(const Setting& list, std::string_view entry, ListCase listCase) {
  // Kept when the hive stays locked, so the merge runs later: it owns its entry.
  auto merge = [entry = std::string(entry), listCase](const std::optional<Value>& old) -> std::optional<Value> {
    std::string current = old ? old->asText() : std::string();
    if (listCase == ListCase::kUpper) current = ascii::upper(current);
    return Value{ValueType::kSz, mergeListEntry(current, entry)};
  };
  auto r = settingsStore().update(list.key, list.name, merge, Registry::WhenBusy::kKeep);
  if (!r) return r.error();
  return {};
}

namespace {

// Removes doubled separators and a trailing empty entry; returns whether
// anything changed.
bool cleanSeparators(std::string& list) {
  bool changed = false;
  if (list.find("^^") != std::string::npos) {
    list = ascii::replaceAll(list, "^^", "^");
    changed = true;
  }
  if (const auto last = list.rfind('^'); last != std::string::npos) {
    if (ascii::trimBlanks(std::string_view(list).substr(last + 1)).empty()) {
      list.pop_back();
      changed = true;
    }
  }
  return changed;
}

// Removes every entry equal to `address`; returns whether any was removed.
bool removeEntry(std::string& list, std::string_view address) {
  std::string kept;
  bool removed = false;
  bool first = true;
  for (auto entry : ascii::split(list, '^')) {
    if (entry == address) {
      removed = true;
      continue;
    }
    if (!first) kept += '^';
    kept += entry;
    first = false;
  }
  if (removed) list = std::move(kept);
  return removed;
}

Status cleanse() {
  auto white = settings::getString(settings::WhiteList);
  if (!white) return white.error();
  auto black = settings::getString(settings::BlackList);
  if (!black) return black.error();
  std::string safe = ascii::lower(*white);
  std::string blocked = ascii::lower(*black);

  auto save = [](const Setting& s, const std::string& v) { return settings::saveString(s, v); };

  if (cleanSeparators(blocked))
    if (auto st = save(settings::BlackList, blocked); !st) return st;

  auto secondary = settings::getString(settings::SeconaryEmailList);
  if (!secondary) return secondary.error();
  const std::string protectedList = ascii::lower(*secondary);
  bool removed = false;
  for (auto address : ascii::split(protectedList, '^'))
    if (!address.empty()) removed |= removeEntry(blocked, address);
  if (removed)
    if (auto st = save(settings::BlackList, blocked); !st) return st;

  auto own = settings::getString(settings::EmailAddress);
  if (!own) return own.error();
  if (const std::string address = ascii::lower(*own); !address.empty() && removeEntry(blocked, address))
    if (auto st = save(settings::BlackList, blocked); !st) return st;

  if (cleanSeparators(safe))
    if (auto st = save(settings::WhiteList, safe); !st) return st;
  return {};
}

}  // namespace

void cleanseSafeListAndBlockedList() {
  if (auto st = cleanse(); !st) writeLog(programName() + ".main.cleanseSafeListAndBlockedList", st.error().message);
}

}  // namespace ostrella
