// ASCII-only text helpers. Message text and registry names are byte strings:
// case folding never touches bytes above 127, and nothing here allocates
// more than its result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrella::ascii {

constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Returns whether `a` and `b` are equal when ASCII letters are folded.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Returns the position of the first ASCII-case-insensitive occurrence of
// `needle` in `haystack` at or after `from`, or npos.
std::size_t findIgnoreCase(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Returns `s` without leading and trailing blanks (space and tab).
std::string_view trimBlanks(std::string_view s);

// Splits `s` at every `sep`; an empty `s` gives one empty piece, as a
// Basic-style Split does.
std::vector<std::string_view> split(std::string_view s, char sep);

// Replaces every occurrence of `from` (non-empty) in one pass from the left.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace ostrella::ascii
