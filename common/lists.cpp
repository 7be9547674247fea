// List merge and the start-up clean-up of the safe and blocked lists.
#include "common/lists.h"

#include "common/log.h"
#include "common/settings.h"
#include "platform/ascii.h"

namespace ostrella {

std::string mergeListEntry(std::string_view list, std::string_view entry) {
  std::string merged(list);
  if (list.empty()) return std::string(entry);
  const std::string entryAfter = "^" + std::string(entry);
  const std::string entryBefore = std::string(entry) + "^";
  if (list.find('^') != std::string_view::npos) {
    // Substring tests, as the list format has always used them: an entry that
    // starts or ends another entry next to a "^" counts as present.
    if (list.find(entryAfter) == std::string_view::npos && list.find(entryBefore) == std::string_view::npos)
      merged.append("^").append(entry);
  } else if (list != entry) {
    merged.append("^").append(entry);
  }
  return merged;
}

Status addListEntry(const Setting& list, std::string_view entry) {
  auto r = settingsStore().update(list.key, list.name, [&](const std::optional<Value>& old) -> std::optional<Value> {
    std::string current;
    if (old && (old->type == ValueType::kSz || old->type == ValueType::kExpandSz))
      current = old->data.substr(0, old->data.find('\0'));
    return Value{ValueType::kSz, mergeListEntry(current, entry)};
  });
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
