// ostrella-reg end to end: the built program against an isolated hive. The
// fixture all_types.reg holds a value of every type in exactly the form
// export writes, so import followed by export must give it back byte for
// byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/hive.h"
#include "platform/reg_file.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

using testing::CommandResult;
using ::testing::HasSubstr;
using testing::IsolatedSettings;
using testing::TempDir;

// Printed on standard output, with nothing else, after each command that succeeds; the steps
// compare the whole output against it.
constexpr const char* kOk = "The operation completed successfully.\n";
// Expected on standard error when a key or value is missing; runSteps matches it as a substring.
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

// Binary mode, so CRLF, UTF-16 and non-UTF-8 bytes compare exactly. A file that cannot be opened
// gives an empty string, which is why the first test asserts the fixture is not empty.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any existing file and writes the bytes as given, so each bad case below replaces the
// last.
void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Fixtures are read from the source tree, not the build folder.
std::filesystem::path fixture(const std::string& name) { return testing::sourceDir() / "tests/reg" / name; }

// Puts the built program's path in front of the arguments; the result carries exit status,
// standard output and standard error.
CommandResult reg(std::vector<std::string> args) {
  args.insert(args.begin(), (testing::binDir() / "ostrella-reg").string());
  return testing::runCommand(args);
}

// Exports the whole hive and returns the file's text.
std::string exportAll(const TempDir& tmp) {
  // Exports with /y so that repeated calls in one test overwrite the same file.
  const auto file = tmp / "export.reg";
  auto r = reg({"export", "HKCU", file.string(), "/y"});
  EXPECT_EQ(r.status, 0) << r.err;
  return readFile(file);
}

// Reads the value straight from the hive through the library, not through the tool. A failed or
// empty lookup records a test failure and returns a default Value, so the caller's comparison
// fails instead of dereferencing nothing.
Value storedValue(std::string_view key, std::string_view name) {
  auto v = testing::userHive().getValue(key, name);
  EXPECT_TRUE(v.ok() && v->has_value()) << name;
  return v.ok() && v->has_value() ? **v : Value{};
}

// UTF-8 text as UTF-16LE with a byte-order mark and CRLF line ends, as
// Windows tools write .reg files.
std::string toUtf16WithCrlf(std::string_view utf8) {
  // FF FE is the UTF-16 little-endian byte-order mark.
  std::string out = "\xff\xfe";
  // Writes one 16-bit code unit, low byte first.
  auto unit = [&](std::uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length. For "é" (C3 A9): C3 is below E0, so len is 2.
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
    // For C3 this gives 0x03; the loop then yields (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? b : b & (0x3f >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    i += len;
    // Only LF gains a CR in front of it, turning the fixture's LF line ends into CRLF.
    if (cp == '\n') unit('\r');
    // Code points above the BMP become a surrogate pair. U+1F600 gives 0xF600 after the
    // subtraction, so D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Each test gets its own temporary folder with its own settings, so no test sees another's hive.
// tmp_ is declared first so it exists before settings_ uses it and outlives it.
class RegTool : public ::testing::Test {
 protected:
  TempDir tmp_;
  IsolatedSettings settings_{tmp_.path()};
};

// Exporting all of HKCU must equal the fixture, so the fixture describes the whole hive, not just
// one key.
TEST_F(RegTool, EveryTypeImportsExportsAndReimportsToTheSameBytes) {
  const std::string want = readFile(fixture("all_types.reg"));
  ASSERT_FALSE(want.empty());
  auto r = reg({"import", fixture("all_types.reg").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kOk);
  EXPECT_EQ(exportAll(tmp_), want);

  // The bytes as the suite's programs will read them.
  const struct {
    const char* name;
    Value want;
  } cases[] = {
      {"WhiteList", {ValueType::kSz, "friend@example.com^boss@example.com"}},
      {"", {ValueType::kSz, "default value"}},
      {"WithTerminator", {ValueType::kSz, std::string("abc\0", 4)}},
      {"EmbeddedNul", {ValueType::kSz, std::string("a\0b", 3)}},
      {"NotUtf8", {ValueType::kSz, "\xe9t\xe9"}},
      {"LogFolder", {ValueType::kExpandSz, "%HOME%/log"}},
      {"SpamFound", Value::dword(0xffffffff)},
      {"ShortDword", {ValueType::kDword, "\x01\x02"}},
      {"EmptyBlob", {ValueType::kBinary, ""}},
      {"Quad", {static_cast<ValueType>(11), std::string("\x01\0\0\0\0\0\0\0", 8)}},
  };
  // These cases show the hive keeps exact bytes: a REG_SZ with its trailing NUL or an embedded
  // NUL, non-UTF-8 text, a two-byte REG_DWORD, and type 11, which the tool's add command does not
  // accept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storedValue("Software\\Ostrella", c.name), c.want);
  }
  // The blob is checked by length only: 40 bytes.
  EXPECT_EQ(storedValue("Software\\Ostrella", "Blob").data.size(), 40u);

  // Into a fresh hive, from the exported file.
  TempDir second;
  // The import below fills a hive that starts empty, so an identical export shows the exported
  // file alone rebuilds everything.
  IsolatedSettings fresh(second.path());
  const auto exported = tmp_ / "export.reg";
  r = reg({"import", exported.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(exportAll(second), want);
}

// Import accepts UTF-16 with CRLF, while export still writes the fixture's UTF-8 form with LF.
TEST_F(RegTool, ImportsUtf16WithCrlf) {
  const std::string want = readFile(fixture("all_types.reg"));
  const auto file = tmp_ / "utf16.reg";
  writeFile(file, toUtf16WithCrlf(want));
  auto r = reg({"import", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(exportAll(tmp_), want);
}

TEST_F(RegTool, MalformedFileChangesNothingAndNamesItsLine) {
  ASSERT_EQ(reg({"import", fixture("all_types.reg").string()}).status, 0);
  const std::string before = exportAll(tmp_);
  const struct {
    const char* name;
    std::string text;
    const char* where;
  } cases[] = {
      {"bad hex after changes",
       "Windows Registry Editor Version 5.00\n\n[-HKEY_CURRENT_USER\\Software\\Ostrella\\Nested]\n"
       "[HKEY_CURRENT_USER\\Software\\Ostrella]\n\"WhiteList\"=\"changed\"\n\"New\"=dword:1\n\"Blob\"=hex:01,\\\n  "
       "zz\n",
       ":7: hex byte \"zz\""},
      {"unterminated string", "REGEDIT4\n[HKCU\\Software\\Ostrella]\n\"SpamFound\"=-\n\"A\"=\"open\n", ":4: "},
      {"other root", "REGEDIT4\n[HKCU\\Software\\X]\n[HKEY_LOCAL_MACHINE\\Software]\n", ":3: "},
      {"no header", "[HKCU\\Software\\X]\n", ":1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = tmp_ / "bad.reg";
    writeFile(file, c.text);
    auto r = reg({"import", file.string()});
    // A failure exits with 1, prints nothing on standard output, and reports "ERROR: FILE:LINE:
    // ...".
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("ERROR: " + file.string() + c.where));
    // The hive is exactly as before each attempt, so import applies all of a file or none of it.
    EXPECT_EQ(exportAll(tmp_), before);
  }
  // A file that does not exist also fails, and the message names it.
  auto missing = reg({"import", (tmp_ / "nope.reg").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("nope.reg"));
}

// One command line and what it must print.
struct Step {
  std::vector<std::string> args;
  // Compared exactly against the exit status.
  int status;
  // Compared exactly against the whole of standard output.
  std::string out;
  std::string err;  // a substring of standard error ("" means empty)
};

// Steps run in order against the same hive, so each one sees what the earlier ones did. The trace
// shows the command line of a failing step.
void runSteps(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    std::string line;
    for (const auto& a : s.args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = reg(s.args);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.out, s.out);
    if (s.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(s.err));
    }
  }
}

TEST_F(RegTool, AddQueryAndDelete) {
  const std::string key = "HKCU\\Software\\Ostrella";
  // Value names, key paths and type names are case-insensitive: "whitelist" collides with
  // WhiteList, and reg_dword works. REG_DWORD takes hex or decimal up to 4294967295. REG_BINARY
  // needs an even number of hex digits. Query lists values in the order they were added, then
  // subkeys by name: Empty comes before Sub although Sub was made first. It prints dwords in
  // lower-case hex and binary in upper case. Every delete needs /f, and the root cannot be
  // deleted.
  runSteps({
      {{"add", key, "/v", "WhiteList", "/t", "REG_SZ", "/d", "a^b", "/f"}, 0, kOk, ""},
      {{"add", key, "/v", "whitelist", "/d", "other"}, 1, "", "already exists; add /f"},
      {{"add", key, "/v", "SpamFound", "/t", "REG_DWORD", "/d", "0x2A"}, 0, kOk, ""},
      {{"add", key, "/v", "Count", "/t", "reg_dword", "/d", "4294967295"}, 0, kOk, ""},
      {{"add", key, "/v", "Big", "/t", "REG_DWORD", "/d", "4294967296"}, 1, "", "Invalid REG_DWORD data"},
      {{"add", key, "/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"}, 0, kOk, ""},
      {{"add", key, "/v", "Odd", "/t", "REG_BINARY", "/d", "abc"}, 1, "", "Invalid REG_BINARY data"},
      {{"add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%/x"}, 0, kOk, ""},
      {{"add", key, "/v", "Q", "/t", "REG_QWORD", "/d", "1"}, 1, "", "Unsupported type"},
      {{"add", key + "\\Sub", "/ve", "/d", "def"}, 0, kOk, ""},
      {{"add", "HKEY_CURRENT_USER\\Software\\Ostrella\\Empty"}, 0, kOk, ""},
      {{"query", "hkcu\\software\\ostrella"},
       0,
       "\nHKEY_CURRENT_USER\\Software\\Ostrella\n"
       "    WhiteList    REG_SZ    a^b\n"
       "    SpamFound    REG_DWORD    0x2a\n"
       "    Count    REG_DWORD    0xffffffff\n"
       "    Bin    REG_BINARY    00FF10\n"
       "    Path    REG_EXPAND_SZ    %HOME%/x\n"
       "\n"
       "HKEY_CURRENT_USER\\Software\\Ostrella\\Empty\n"
       "HKEY_CURRENT_USER\\Software\\Ostrella\\Sub\n"
       "\n",
       ""},
      {{"query", key, "/v", "SPAMFOUND"},
       0,
       "\nHKEY_CURRENT_USER\\Software\\Ostrella\n    SpamFound    REG_DWORD    0x2a\n\n",
       ""},
      {{"query", key, "/v", "Missing"}, 1, "", kNotFound},
      {{"query", key + "\\Sub", "/s"},
       0,
       "\nHKEY_CURRENT_USER\\Software\\Ostrella\\Sub\n    (Default)    REG_SZ    def\n\nEnd of search: 2 match(es) "
       "found.\n",
       ""},
      {{"query", "HKCU", "/s", "/ve"},
       0,
       "\nHKEY_CURRENT_USER\\Software\\Ostrella\\Sub\n    (Default)    REG_SZ    def\n\nEnd of search: 1 match(es) "
       "found.\n",
       ""},
      {{"query", "HKCU\\Software\\Nope"}, 1, "", kNotFound},
      {{"query", "HKLM\\Software"}, 1, "", "ERROR: Invalid key name."},
      {{"delete", key, "/v", "Bin"}, 1, "", "needs /f"},
      {{"delete", key, "/v", "Bin", "/f"}, 0, kOk, ""},
      {{"delete", key, "/v", "Bin", "/f"}, 1, "", kNotFound},
      {{"delete", key + "\\Sub", "/ve", "/f"}, 0, kOk, ""},
      {{"delete", key, "/va"}, 1, "", "needs /f"},
      {{"delete", key + "\\Empty", "/f"}, 0, kOk, ""},
      {{"delete", "HKCU", "/f"}, 1, "", "cannot be deleted"},
      {{"delete", key}, 1, "", "needs /f"},
      {{"delete", key, "/f"}, 0, kOk, ""},
      {{"query", key}, 1, "", kNotFound},
      {{"frobnicate"}, 1, "", "ERROR: Invalid syntax."},
      {{"query"}, 1, "", "Type \"ostrella-reg QUERY /?\" for usage."},
      {{"query", key, "/f"}, 1, "", "ERROR: Invalid syntax."},
      {{"add", key, "/v"}, 1, "", "ERROR: Invalid syntax."},
  });
}

TEST_F(RegTool, ExportNeedsYToOverwriteAndNamesMissingKeys) {
  const auto file = tmp_ / "out.reg";
  writeFile(file, "keep me");
  runSteps({
      {{"add", "HKCU\\Software\\Ostrella", "/v", "A", "/d", "1"}, 0, kOk, ""},
      {{"export", "HKCU\\Software\\Ostrella", file.string()}, 1, "", "already exists; add /y"},
  });
  // The refused export left the existing file untouched.
  EXPECT_EQ(readFile(file), "keep me");
  runSteps({
      {{"export", "HKCU\\software\\ostrella", file.string(), "/y"}, 0, kOk, ""},
      {{"export", "HKCU\\Software\\Nope", (tmp_ / "none.reg").string()}, 1, "", kNotFound},
  });
  // The export uses the stored case of the key, not the case typed on the command line, and the
  // output ends with a blank line.
  EXPECT_EQ(readFile(file),
            "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Ostrella]\n\"A\"=\"1\"\n\n");
  // A failed export creates no file.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "none.reg"));
}

// Keys nested thousands deep are exported, listed and deleted. The tool runs
// with a 256 KiB stack so that a walk that recursed per level would overflow
// at this depth (with the usual 8 MiB it would at about 20,000 levels, whose
// full names alone would take gigabytes of hive).
TEST_F(RegTool, KeysOfAnyDepthExportQueryAndDelete) {
  // The export covers Deep plus 2500 "k" levels, so it must hold 2501 sections, one "[" each.
  constexpr int kDepth = 2500;
  std::string deep = "Software\\Deep";
  for (int i = 0; i < kDepth; ++i) deep += "\\k";
  // Written directly into the hive; every key along the path is created.
  ASSERT_TRUE(testing::userHive().setValue(deep, "bottom", Value{ValueType::kSz, "end"}));

  // The shell sets a 256 KiB stack limit, then exec replaces it with the tool. "$0" is the tool's
  // path and "$@" its arguments. Each run may take up to 120 seconds.
  auto smallStack = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -s 256 && exec \"$0\" \"$@\"",
                               (testing::binDir() / "ostrella-reg").string()});
    return testing::runCommand(args, {}, std::chrono::seconds(120));
  };
  const auto file = tmp_ / "deep.reg";
  auto r = smallStack({"export", "HKCU\\Software\\Deep", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = readFile(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), kDepth + 1);
  EXPECT_THAT(text, HasSubstr("[" + fullKeyName(deep) + "]\n\"bottom\"=\"end\"\n"));

  // A recursive search from Deep finds only the single value at the bottom.
  r = smallStack({"query", "HKCU\\Software\\Deep", "/v", "bottom", "/s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("End of search: 1 match(es) found."));

  r = smallStack({"delete", "HKCU\\Software\\Deep", "/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole subtree is gone, not just its top key.
  EXPECT_FALSE(*testing::userHive().keyExists("Software\\Deep"));

  // The export reads back to the same tree.
  r = reg({"import", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Import rebuilt the full 2501-level path from the exported file.
  EXPECT_EQ(storedValue(deep, "bottom"), (Value{ValueType::kSz, "end"}));
}

TEST_F(RegTool, PrintsUsageOnRequest) {
  // Usage is printed for /? at the top level, /? after a command, and -? after a command written
  // in capitals.
  for (std::vector<std::string> args : {std::vector<std::string>{"/?"}, {"query", "/?"}, {"EXPORT", "-?"}}) {
    SCOPED_TRACE(args[0]);
    auto r = reg(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("export KEY FILE [/y]"));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RegTool, AHiveThatIsNotADatabaseIsReportedAndLeftAlone) {
  // hive.db in the test's folder is the hive the tool opens; it is filled with plain text before
  // any command runs.
  const auto hive = tmp_ / "hive.db";
  const std::string garbage = "this is not an SQLite database, and must stay exactly as it is\n";
  writeFile(hive, garbage);
  const std::vector<std::vector<std::string>> commands = {
      {"import", fixture("all_types.reg").string()}, {"add", "HKCU\\Software\\Ostrella", "/v", "A", "/d", "1", "/f"},
      {"query", "HKCU\\Software\\Ostrella"},         {"delete", "HKCU\\Software\\Ostrella", "/f"},
      {"export", "HKCU", (tmp_ / "x.reg").string()},
  };
  // Each command fails with status 1 and names the hive, including the read-only query and export.
  // The file keeps its exact bytes.
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    auto r = reg(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR: hive " + hive.string()));
    EXPECT_EQ(readFile(hive), garbage);
  }
  // The failed export did not create its output file.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "x.reg"));
}

}  // namespace
}  // namespace ostrella
