// ASCII-only text helpers.
#include "platform/ascii.h"

#include <algorithm>

namespace ostrella::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toUpper(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLower(x) == toLower(y); });
}

std::size_t findIgnoreCase(std::string_view haystack, std::string_view needle, std::size_t from) {
  // A start past the end has nothing to search, and the check also keeps the iterator arithmetic
  // below inside the view.
  if (from > haystack.size()) return std::string_view::npos;
  auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(from), haystack.end(), needle.begin(),
                        needle.end(), [](char x, char y) { return toLower(x) == toLower(y); });
  // An empty needle matches at once, so std::search returns the start iterator, which equals end
  // when `from` is the size; the needle test makes that a match at `from` (e.g. 5 for "Hello")
  // instead of npos.
  return it == haystack.end() && !needle.empty() ? std::string_view::npos
                                                  : static_cast<std::size_t>(it - haystack.begin());
}

std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Each separator closes one piece, so "a,,b" gives "a", "", "b" and "a," gives "a", "".
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    // Scanning resumes after the matched text and never looks at inserted text, so "aaa" with "aa"
    // to "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace ostrella::ascii
