// .reg files: the text form of registry keys and values, read into a list of
// operations and written from a key's subtree.
//
// Reading accepts "Windows Registry Editor Version 5.00" and "REGEDIT4"
// files, UTF-8 (an optional byte-order mark is skipped) or UTF-16LE with its
// byte-order mark (decoded to UTF-8 first). Everything is byte-transparent:
// a quoted name or string is stored as the bytes between its quotes, with
// `\\` and `\"` unescaped and no terminating zero added (as saveString
// stores text); `hex(N):` data are the value's bytes exactly as given,
// whatever the header (no UTF-16 decoding of hex(2) data).
//
// Writing produces Version 5.00 text in UTF-8 that the reader reads back to
// the same types and bytes:
//   REG_SZ         "text" when the bytes are valid UTF-8 with no control
//                  byte other than tab; otherwise hex(1): (embedded zero,
//                  terminating zero, line breaks, non-UTF-8 bytes).
//   REG_EXPAND_SZ  always hex(2):, the stored bytes.
//   REG_DWORD      dword:xxxxxxxx when 4 bytes; otherwise hex(4):.
//   REG_BINARY     hex:.
//   any other type hex(N): with N in hex.
// Key and value names are written between quotes as their raw bytes; a name
// holding a zero byte, CR or LF cannot be written and fails the export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/result.h"

namespace ostrella {

// One change a .reg file asks for.
struct RegOperation {
  enum class Kind {
    kCreateKey,    // [KEY]
    kDeleteKey,    // [-KEY], with its subtree
    kSetValue,     // "name"=data, @=data
    kDeleteValue,  // "name"=-, @=-
  };
  Kind kind = Kind::kCreateKey;
  std::string key;   // path below HKEY_CURRENT_USER ("Software\Ostrella"); "" is the root
  std::string name;  // value name; "" is the default value (@)
  Value value;       // kSetValue only
  int line = 0;      // line where the entry starts, for messages
  bool operator==(const RegOperation&) const = default;
};

// Returns the path below the root of a full key name ("HKCU\Software\X" or
// "HKEY_CURRENT_USER\Software\X", case-insensitive; the root alone gives
// ""), or nullopt when it names another root.
std::optional<std::string> pathBelowRoot(std::string_view fullKey);

// The full key name written to files and shown to users:
// "HKEY_CURRENT_USER" or "HKEY_CURRENT_USER\<path>".
std::string fullKeyName(std::string_view path);

// Reads the operations of one .reg file in order.
//
// next() returns:
//   an operation   the next entry of the file;
//   nullopt        the end of the file (every later call returns it again);
//   an error       malformed input, described as "FILE:LINE: reason" (every
//                  later call returns the same error).
// Operations returned before an error are not to be applied on their own:
// callers that change a hive read the whole file first (readRegFile).
class RegFileReader {
 public:
  // `fileName` only names the file in messages; `bytes` is its content.
  RegFileReader(std::string fileName, std::string_view bytes);

  Result<std::optional<RegOperation>> next();

 private:
  enum class State {
    kHeader,  // before the first line: decode, expect the header
    kBody,    // between entries
    kDone,    // end of input reached
    kFailed,  // an error was returned; error_ holds it
  };
  struct Line {
    std::string text;  // continued lines joined, their backslashes removed
    int number = 0;    // physical line where it starts
    bool cut = false;  // the file ended where a continuation was promised
  };
  Error fail(int line, std::string reason);
  // The next logical line, or nullopt at the end of the text.
  std::optional<Line> nextLine();
  Result<std::optional<RegOperation>> parseKeyLine(std::string_view line, int lineNo);
  Result<std::optional<RegOperation>> parseValueLine(std::string_view line, int lineNo);

  std::string fileName_;
  std::string text_;  // UTF-8 (or the file's own bytes) after decoding
  std::size_t pos_ = 0;
  int line_ = 0;  // number of the last physical line taken
  State state_ = State::kHeader;
  bool haveKey_ = false;
  std::string key_;  // current key of value lines
  Error error_;
};

// Returns every operation of the file text, or the first error.
Result<std::vector<RegOperation>> parseRegText(std::string_view fileName, std::string_view bytes);

// Reads and parses a .reg file; an unreadable file is an error naming it.
Result<std::vector<RegOperation>> readRegFile(const std::filesystem::path& file);

// Applies the operations to the hive in one transaction: all or nothing.
// Deleting a key or value that does not exist is not an error. A failure is
// described as "FILE:LINE: cause" with `fileName`.
Status applyRegOperations(Registry& hive, const std::vector<RegOperation>& operations, std::string_view fileName);

// Reads the .reg file and applies it all-or-nothing: a malformed file changes
// nothing. Tests use this to set up registry state from fixtures.
Status importRegFile(Registry& hive, const std::filesystem::path& file);
Status importRegText(Registry& hive, std::string_view fileName, std::string_view bytes);

// Returns one value entry ("\"name\"=..." or "@=...", wrapped hex lines
// included), ending with a line feed; fails for a name that cannot be written.
Result<std::string> formatRegValue(std::string_view name, const Value& value);

// Returns `path` (below the root) spelt as the hive stores its keys, so that
// "software\ostrella" gives "Software\Ostrella"; a missing key is kNotFound.
Result<std::string> storedKeyPath(Registry& hive, std::string_view path);

// Returns the key `path` (below the root; "" for the whole hive) with its
// values and whole subtree as Version 5.00 text. Keys are written with their
// stored spelling, subkeys in enumeration order, values in stored order.
// A missing key is kNotFound.
Result<std::string> exportRegText(Registry& hive, std::string_view path);

}  // namespace ostrella
