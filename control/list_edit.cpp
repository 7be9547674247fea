// Whole-entry edits of the stored lists.
#include "control/list_edit.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "common/lists.h"
#include "common/settings.h"
#include "platform/ascii.h"
#include "platform/registry.h"

namespace ostrella::control {

namespace {

// Joins the pieces with '^'; no pieces give an empty string, and one piece gives that piece
// unchanged.
std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '^';
    out += pieces[i];
  }
  return out;
}

// Runs `edit` on the stored text in one transaction, writing only a change.
Status updateStored(const Setting& list, const std::function<std::string(const std::string&)>& edit) {
  // A missing value is edited as empty text.
  auto change = [&edit](const std::optional<Value>& old) -> std::optional<Value> {
    const std::string current = old ? old->asText() : std::string();
    std::string next = edit(current);
    // Returns nothing only when a value exists and is unchanged; when none exists, even an empty
    // result is written as a new value.
    if (old && next == current) return std::nullopt;
    return Value{ValueType::kSz, std::move(next)};
  };
  // The read, the edit and the write happen in the store's single update call; a failure comes
  // back as the Status.
  auto r = settingsStore().update(list.key, list.name, change);
  if (!r) return r.error();
  return {};
}

}  // namespace

std::vector<std::string> listPieces(std::string_view value) {
  std::vector<std::string> pieces;
  // Empty text gives no pieces rather than one empty piece.
  if (value.empty()) return pieces;
  for (auto piece : ascii::split(value, '^')) pieces.emplace_back(piece);
  return pieces;
}

// Every equal piece is replaced, so "a^b^a" with "a" changed to "c" gives "c^b^c"; when nothing
// matches, the text comes back rebuilt by join().
std::string replaceListEntry(std::string_view list, std::string_view from, std::string_view to) {
  auto pieces = listPieces(list);
  for (auto& piece : pieces)
    if (piece == from) piece = std::string(to);
  return join(pieces);
}

// Drops every occurrence of every listed entry, so "a^b^a" without {"a"} gives "b".
std::string removeListEntries(std::string_view list, const std::vector<std::string>& entries) {
  auto pieces = listPieces(list);
  std::erase_if(pieces, [&entries](const std::string& piece) {
    return std::find(entries.begin(), entries.end(), piece) != entries.end();
  });
  return join(pieces);
}

// Added through the shared addListEntry.
Status addStoredEntry(const Setting& list, std::string_view entry) { return addListEntry(list, entry); }

Status replaceStoredEntry(const Setting& list, std::string_view from, std::string_view to) {
  return updateStored(list, [from, to](const std::string& current) {
    // Another program took the old entry out since the page showed it: the
    // new one is still what the user asked the list to hold.
    const auto pieces = listPieces(current);
    // Falls back to mergeListEntry with the new entry instead of returning the list unchanged.
    if (std::find(pieces.begin(), pieces.end(), from) == pieces.end()) return mergeListEntry(current, to);
    return replaceListEntry(current, from, to);
  });
}

// The removal and the write happen in one updateStored call, so nothing changes the list between
// them.
Status removeStoredEntries(const Setting& list, const std::vector<std::string>& entries) {
  return updateStored(list, [&entries](const std::string& current) { return removeListEntries(current, entries); });
}

}  // namespace ostrella::control
