// ostrella-reg's commands. Each verb is one handler in a static table with
// the options it accepts; arguments are parsed once into Options.
#include "tools/ostrella_reg/reg_command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

#include "platform/ascii.h"
#include "platform/reg_file.h"

namespace ostrella {

namespace {

constexpr std::string_view kSuccess = "The operation completed successfully.";
constexpr std::string_view kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
constexpr std::string_view kInvalidKey = "ERROR: Invalid key name.";

constexpr std::string_view kUsage =
    "Usage: ostrella-reg COMMAND ...\n"
    "  query  KEY [/v NAME | /ve] [/s]\n"
    "  add    KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]\n"
    "  delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  import FILE\n"
    "  export KEY FILE [/y]\n"
    "KEY is HKCU[\\PATH] or HKEY_CURRENT_USER[\\PATH]. Options may also start with \"-\".\n";

// The switches a command line may hold. Which ones a verb accepts is in its
// table row.
enum Switch : unsigned {
  kV = 1u << 0,   // /v NAME
  kVe = 1u << 1,  // /ve: the default value
  kVa = 1u << 2,  // /va: every value of the key
  kT = 1u << 3,   // /t TYPE
  kD = 1u << 4,   // /d DATA
  kF = 1u << 5,   // /f: no confirmation needed
  kS = 1u << 6,   // /s: the whole subtree
  kY = 1u << 7,   // /y: overwrite the file
};

struct SwitchInfo {
  std::string_view name;
  Switch bit;
  bool takesValue;
};

constexpr std::array<SwitchInfo, 8> kSwitches = {{
    {"v", kV, true},
    {"ve", kVe, false},
    {"va", kVa, false},
    {"t", kT, true},
    {"d", kD, true},
    {"f", kF, false},
    {"s", kS, false},
    {"y", kY, false},
}};

struct Options {
  std::vector<std::string> positional;
  unsigned given = 0;
  std::string valueName;  // /v
  std::string type;       // /t
  std::string data;       // /d
  bool help = false;

  bool has(Switch s) const { return (given & s) != 0; }
  // The value the command names: /v NAME, "" for /ve, nullopt for none.
  std::optional<std::string> value() const {
    if (has(kV)) return valueName;
    if (has(kVe)) return std::string();
    return std::nullopt;
  }
};

// Only the known switches count as options, so that an absolute file path
// ("/tmp/x.reg") stays an argument.
const SwitchInfo* findSwitch(std::string_view arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return nullptr;
  for (const auto& s : kSwitches)
    if (ascii::equalsIgnoreCase(arg.substr(1), s.name)) return &s;
  return nullptr;
}

// Returns nullopt on a syntax error (a switch twice or without its value).
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::size_t from) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "/?" || arg == "-?" || arg == "--help") {
      o.help = true;
      continue;
    }
    const SwitchInfo* s = findSwitch(arg);
    if (!s) {
      o.positional.push_back(arg);
      continue;
    }
    if (o.has(s->bit)) return std::nullopt;
    o.given |= s->bit;
    if (!s->takesValue) continue;
    if (++i >= args.size()) return std::nullopt;
    (s->bit == kV ? o.valueName : s->bit == kT ? o.type : o.data) = args[i];
  }
  return o;
}

struct Context {
  Registry& hive;
  std::ostream& out;
  std::ostream& err;

  int success() {
    out << kSuccess << "\n";
    return 0;
  }
  int fail(std::string_view message) {
    err << message << "\n";
    return 1;
  }
  // Reports a hive error: a missing key or value with the usual message,
  // anything else with its description.
  int fail(const Error& e) {
    if (e.code == Error::Code::kNotFound) return fail(kNotFound);
    return fail("ERROR: " + e.message);
  }
};

// Display name of a value type, as the Windows tools print it.
std::string typeName(ValueType type) {
  // Indexed by type number.
  static constexpr std::array<std::string_view, 12> kNames = {
      "REG_NONE",
      "REG_SZ",
      "REG_EXPAND_SZ",
      "REG_BINARY",
      "REG_DWORD",
      "REG_DWORD_BIG_ENDIAN",
      "REG_LINK",
      "REG_MULTI_SZ",
      "REG_RESOURCE_LIST",
      "REG_FULL_RESOURCE_DESCRIPTOR",
      "REG_RESOURCE_REQUIREMENTS_LIST",
      "REG_QWORD",
  };
  const auto n = static_cast<std::uint32_t>(type);
  if (n < kNames.size()) return std::string(kNames[n]);
  return "REG_UNKNOWN(" + std::to_string(n) + ")";
}

std::string hexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The data as query shows it: strings up to their first zero byte (what the
// suite's programs read), a DWORD in hex, everything else as hex digits.
std::string displayData(const Value& v) {
  switch (v.type) {
    case ValueType::kSz:
    case ValueType::kExpandSz:
      return v.data.substr(0, v.data.find('\0'));
    case ValueType::kDword:
      if (auto dw = v.asDword()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", *dw);
        return buf;
      }
      break;
    case ValueType::kBinary:
      break;
  }
  if (static_cast<std::uint32_t>(v.type) == 7) {  // REG_MULTI_SZ: the strings joined by "\0"
    std::string s = v.data;
    while (s.size() >= 2 && s.compare(s.size() - 2, 2, std::string_view("\0\0", 2)) == 0) s.pop_back();
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return ascii::replaceAll(s, std::string_view("\0", 1), "\\0");
  }
  return hexUpper(v.data);
}

void printValue(std::ostream& out, const NamedValue& v) {
  out << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << typeName(v.value.type) << "    "
      << displayData(v.value) << "\n";
}

// Resolves KEY to its path below the root as the hive spells it.
Result<std::string> existingKey(Registry& hive, std::string_view fullKey) {
  auto path = pathBelowRoot(fullKey);
  if (!path) return makeError(Error::Code::kInvalidArgument, std::string(kInvalidKey));
  return storedKeyPath(hive, *path);
}

int failKey(Context& c, const Error& e) {
  if (e.code == Error::Code::kInvalidArgument) return c.fail(e.message);
  return c.fail(e);
}

// Prints a key's matching values (all when `name` is nullopt) and, with
// `recurse`, those of its subtree, parents before children; returns the
// number of matches. A stack of paths rather than recursion: keys may nest
// deeper than any thread's stack allows.
Result<std::size_t> queryTree(Context& c, const std::string& top, const std::optional<std::string>& name,
                              bool recurse) {
  std::size_t matches = 0;
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    auto values = c.hive.values(path);
    if (!values) return values.error();
    bool any = false;
    for (const auto& v : *values) {
      if (name && !ascii::equalsIgnoreCase(v.name, *name)) continue;
      any = true;
      ++matches;
    }
    // A key is shown when it has what was asked for; a plain listing shows
    // it even when empty.
    if (any || !name) {
      c.out << "\n" << fullKeyName(path) << "\n";
      for (const auto& v : *values)
        if (!name || ascii::equalsIgnoreCase(v.name, *name)) printValue(c.out, v);
      if (!name) ++matches;
    }
    auto subs = c.hive.subKeys(path);
    if (!subs) return subs.error();
    if (!recurse) {
      // Only the key asked for lists its subkeys' names.
      if (!subs->empty()) c.out << "\n";
      for (const auto& sub : *subs) c.out << fullKeyName(path.empty() ? sub : path + "\\" + sub) << "\n";
      continue;
    }
    for (auto sub = subs->rbegin(); sub != subs->rend(); ++sub)
      pending.push_back(path.empty() ? *sub : path + "\\" + *sub);
  }
  return matches;
}

int runQuery(Context& c, const Options& o) {
  auto key = existingKey(c.hive, o.positional[0]);
  if (!key) return failKey(c, key.error());
  const auto name = o.value();
  const bool recurse = o.has(kS);
  if (name && !recurse) {
    auto v = c.hive.getValue(*key, *name);
    if (!v) return c.fail(v.error());
    if (!*v) return c.fail(kNotFound);
    // Show the name as stored, not as typed.
    auto all = c.hive.values(*key);
    if (!all) return c.fail(all.error());
    c.out << "\n" << fullKeyName(*key) << "\n";
    for (const auto& nv : *all)
      if (ascii::equalsIgnoreCase(nv.name, *name)) printValue(c.out, nv);
    c.out << "\n";
    return 0;
  }
  std::size_t matches = 0;
  auto st = c.hive.snapshot([&]() -> Status {
    auto n = queryTree(c, *key, name, recurse);
    if (!n) return n.error();
    matches = *n;
    return {};
  });
  if (!st) return c.fail(st.error());
  if (recurse) {
    if (name && matches == 0) return c.fail(kNotFound);
    c.out << "\nEnd of search: " << matches << " match(es) found.\n";
  } else {
    c.out << "\n";
  }
  return 0;
}

// Parses DWORD data: decimal, or hex after "0x".
std::optional<std::uint32_t> parseDwordData(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Parses REG_BINARY data: an even number of hex digits.
std::optional<std::string> parseBinaryData(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto d = parseDwordData("0x" + std::string(s.substr(i, 2)));
    if (!d) return std::nullopt;
    out += static_cast<char>(*d);
  }
  return out;
}

int runAdd(Context& c, const Options& o) {
  auto path = pathBelowRoot(o.positional[0]);
  if (!path) return c.fail(kInvalidKey);
  const auto name = o.value();
  if (!name) {
    if (o.has(kT) || o.has(kD)) return c.fail("ERROR: /t and /d need /v NAME or /ve.");
    if (auto st = c.hive.createKey(*path); !st) return c.fail(st.error());
    return c.success();
  }
  Value value;
  value.type = ValueType::kSz;
  if (o.has(kT)) {
    auto t = parseValueTypeName(o.type);
    if (!t)
      return c.fail("ERROR: Unsupported type \"" + o.type + "\"; use REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY.");
    value.type = *t;
  }
  switch (value.type) {
    case ValueType::kSz:
    case ValueType::kExpandSz:
      value.data = o.data;
      break;  // stored without a terminating zero, as saveString does
    case ValueType::kDword: {
      auto dw = o.has(kD) ? parseDwordData(o.data) : std::optional<std::uint32_t>(0);
      if (!dw)
        return c.fail("ERROR: Invalid REG_DWORD data \"" + o.data +
                      "\": give a number from 0 to 4294967295, decimal or 0x hex.");
      value = Value::dword(*dw);
      break;
    }
    case ValueType::kBinary: {
      auto bytes = parseBinaryData(o.data);
      if (!bytes)
        return c.fail("ERROR: Invalid REG_BINARY data \"" + o.data + "\": give an even number of hex digits.");
      value.data = std::move(*bytes);
      break;
    }
  }
  // Check and write in one transaction, so /f is honoured even when another
  // program writes the same value meanwhile.
  bool existed = false;
  auto r = c.hive.update(*path, *name, [&](const std::optional<Value>& old) -> std::optional<Value> {
    existed = old.has_value();
    if (existed && !o.has(kF)) return std::nullopt;
    return value;
  });
  if (!r) return c.fail(r.error());
  if (existed && !o.has(kF))
    return c.fail("ERROR: The value " + (name->empty() ? std::string("(Default)") : *name) +
                  " already exists; add /f to overwrite it.");
  return c.success();
}

int runDelete(Context& c, const Options& o) {
  if ((o.has(kV) + o.has(kVe) + o.has(kVa)) > 1) return c.fail("ERROR: Give only one of /v, /ve and /va.");
  auto key = existingKey(c.hive, o.positional[0]);
  if (!key) return failKey(c, key.error());
  if (const auto name = o.value()) {
    auto v = c.hive.getValue(*key, *name);
    if (!v) return c.fail(v.error());
    if (!*v) return c.fail(kNotFound);
    if (!o.has(kF))
      return c.fail("ERROR: Deleting the registry value " + (name->empty() ? std::string("(Default)") : *name) +
                    " needs /f.");
    if (auto st = c.hive.deleteValue(*key, *name); !st) return c.fail(st.error());
    return c.success();
  }
  if (o.has(kVa)) {
    if (!o.has(kF)) return c.fail("ERROR: Deleting every value of " + fullKeyName(*key) + " needs /f.");
    auto st = c.hive.transaction([&]() -> Status {
      auto values = c.hive.values(*key);
      if (!values) return values.error();
      for (const auto& v : *values)
        if (auto del = c.hive.deleteValue(*key, v.name); !del) return del;
      return {};
    });
    if (!st) return c.fail(st.error());
    return c.success();
  }
  if (key->empty()) return c.fail("ERROR: The root key HKEY_CURRENT_USER cannot be deleted.");
  if (!o.has(kF)) return c.fail("ERROR: Permanently deleting the registry key " + fullKeyName(*key) + " needs /f.");
  if (auto st = c.hive.deleteKey(*key); !st) return c.fail(st.error());
  return c.success();
}

int runImport(Context& c, const Options& o) {
  if (auto st = importRegFile(c.hive, o.positional[0]); !st) return c.fail("ERROR: " + st.error().message);
  return c.success();
}

// Writes `text` to `file` through a temporary file in the same folder, so a
// failed export never leaves a partial file; without `overwrite` an existing
// file is kept (checked atomically by link()).
Status writeFileAtomically(const std::filesystem::path& file, std::string_view text, bool overwrite) {
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::string tmp = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());  // 0600: an export may hold private settings
  if (fd < 0) return makeError(file.string() + ": cannot write: " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return makeError(file.string() + ": cannot write: " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return makeError(file.string() + ": cannot write: " + std::strerror(e));
  }
  const int rc = overwrite ? ::rename(tmp.c_str(), file.c_str()) : ::link(tmp.c_str(), file.c_str());
  const int e = errno;
  if (!overwrite || rc != 0) ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return makeError(Error::Code::kBusy, "");
    return makeError(file.string() + ": cannot write: " + std::strerror(e));
  }
  return {};
}

int runExport(Context& c, const Options& o) {
  auto path = pathBelowRoot(o.positional[0]);
  if (!path) return c.fail(kInvalidKey);
  auto text = exportRegText(c.hive, *path);
  if (!text) return c.fail(text.error());
  const std::filesystem::path file = o.positional[1];
  if (auto st = writeFileAtomically(file, *text, o.has(kY)); !st) {
    if (st.error().code == Error::Code::kBusy)
      return c.fail("ERROR: The file " + file.string() + " already exists; add /y to overwrite it.");
    return c.fail("ERROR: " + st.error().message);
  }
  return c.success();
}

struct Command {
  std::string_view verb;
  std::size_t arguments;  // positional arguments required
  unsigned switches;      // the switches it accepts
  int (*run)(Context&, const Options&);
};

constexpr Command kCommands[] = {
    {"query", 1, kV | kVe | kS, runQuery},
    {"add", 1, kV | kVe | kT | kD | kF, runAdd},
    {"delete", 1, kV | kVe | kVa | kF, runDelete},
    {"import", 1, 0, runImport},
    {"export", 2, kY, runExport},
};

}  // namespace

int runRegCommand(const std::vector<std::string>& args, Registry& hive, std::ostream& out, std::ostream& err) {
  Context c{hive, out, err};
  if (!args.empty() && (args[0] == "/?" || args[0] == "-?" || args[0] == "--help")) {
    out << kUsage;
    return 0;
  }
  const Command* command = nullptr;
  for (const auto& cmd : kCommands)
    if (!args.empty() && ascii::equalsIgnoreCase(args[0], cmd.verb)) command = &cmd;
  const std::string verb = command ? ascii::upper(command->verb) : std::string();
  const std::string invalid =
      "ERROR: Invalid syntax.\nType \"ostrella-reg " + (command ? verb + " " : std::string()) + "/?\" for usage.";
  if (!command) return c.fail(invalid);
  auto o = parseOptions(args, 1);
  if (o && o->help) {
    out << kUsage;
    return 0;
  }
  if (!o || o->positional.size() != command->arguments || (o->given & ~command->switches) != 0 ||
      (o->has(kV) && o->has(kVe)))
    return c.fail(invalid);
  return command->run(c, *o);
}

}  // namespace ostrella
