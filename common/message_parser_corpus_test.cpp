// The parser against a corpus of small messages (testdata/parser/NAME.eml),
// each with the exact output expected of HeaderAddresses (NAME.ips) and
// BodyDomains (NAME.domains): one finding per line in the parser's order,
// lines starting with "#" are remarks (a finding a careful reader sees but
// the parser does not make, say). Any change of output fails the test, so a
// regression in one message is seen at once.
//
// After an intended change, OSTRELLA_UPDATE_GOLDEN=1 rewrites the lists
// (keeping their remarks); review the diff before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/message_parser.h"
#include "platform/ascii.h"
#include "tests/support/test_env.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

fs::path corpusDir() { return testing::sourceDir() / "common" / "testdata" / "parser"; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Golden {
  std::vector<std::string> remarks;
  std::vector<std::string> findings;
};

Golden readGolden(const fs::path& path) {
  Golden golden;
  const std::string text = readFile(path);
  for (std::string_view line : ascii::split(text, '\n')) {
    if (line.empty()) continue;
    (line.front() == '#' ? golden.remarks : golden.findings).emplace_back(line);
  }
  return golden;
}

void writeGolden(const fs::path& path, const Golden& golden) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& r : golden.remarks) out << r << '\n';
  for (const auto& f : golden.findings) out << f << '\n';
}

// The corpus files have LF line ends; messages on the wire have CRLF.
std::string toCrLf(const std::string& text) { return ascii::replaceAll(text, "\n", "\r\n"); }

// Header and body as the engine hands them over: header lines each after an
// LF, body lines each followed by CRLF.
void splitMessage(const std::string& message, std::string& header, std::string& body) {
  const auto end = message.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  header = "\n" + ascii::replaceAll(message.substr(0, end), "\r\n", "\n");
  body = message.substr(end + 4);
}

// The used elements of a parser array: all but the trailing empty one.
std::vector<std::string> used(std::vector<std::string> result) {
  EXPECT_FALSE(result.empty());
  if (result.empty()) return result;
  EXPECT_EQ(result.back(), "");
  result.pop_back();
  return result;
}

void expectGolden(const fs::path& path, const std::vector<std::string>& got) {
  SCOPED_TRACE(path.filename().string());
  Golden golden = readGolden(path);
  if (const char* update = std::getenv("OSTRELLA_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    golden.findings = got;
    writeGolden(path, golden);
    return;
  }
  EXPECT_EQ(got, golden.findings);
}

TEST(MessageParserCorpusTest, EachMessageGivesItsExactFindings) {
  std::vector<fs::path> messages;
  for (const auto& entry : fs::directory_iterator(corpusDir())) {
    if (entry.path().extension() == ".eml") messages.push_back(entry.path());
  }
  std::sort(messages.begin(), messages.end());
  ASSERT_GE(messages.size(), 40u) << corpusDir();

  for (const auto& path : messages) {
    SCOPED_TRACE(path.filename().string());
    std::string header;
    std::string body;
    splitMessage(toCrLf(readFile(path)), header, body);
    fs::path lists = path;
    expectGolden(lists.replace_extension(".ips"), used(MessageParser::HeaderAddresses(header)));
    expectGolden(lists.replace_extension(".domains"), used(MessageParser::BodyDomains(body)));
  }
}

}  // namespace
}  // namespace ostrella
