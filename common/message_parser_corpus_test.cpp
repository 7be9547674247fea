// The parser against a labelled corpus: small messages (testdata/parser/
// NAME.eml) with the addresses (NAME.ips) and domains (NAME.domains) a
// careful reader finds in them. Prints precision and recall over the whole
// corpus and the misses and false finds of each message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/message_parser.h"
#include "platform/ascii.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

fs::path corpusDir() { return fs::path(__FILE__).parent_path() / "testdata" / "parser"; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> readLabels(const fs::path& path) {
  std::set<std::string> labels;
  const std::string text = readFile(path);
  for (std::string_view line : ascii::split(text, '\n')) {
    if (!line.empty()) labels.emplace(line);
  }
  return labels;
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

std::set<std::string> asSet(std::vector<std::string> result) {
  EXPECT_FALSE(result.empty());
  EXPECT_EQ(result.back(), "");  // the trailing element
  if (!result.empty()) result.pop_back();
  const std::set<std::string> found(result.begin(), result.end());
  EXPECT_EQ(found.size(), result.size()) << "each finding once";
  return found;
}

struct Tally {
  int truePositives = 0;
  int falsePositives = 0;
  int falseNegatives = 0;

  void add(const std::string& message, const char* kind, const std::set<std::string>& want,
           const std::set<std::string>& got) {
    for (const auto& g : got) {
      if (want.count(g)) {
        ++truePositives;
      } else {
        ++falsePositives;
        std::cout << "  " << message << ": false " << kind << " " << g << "\n";
      }
    }
    for (const auto& w : want) {
      if (!got.count(w)) {
        ++falseNegatives;
        std::cout << "  " << message << ": missed " << kind << " " << w << "\n";
      }
    }
  }
  double precision() const {
    return truePositives + falsePositives == 0 ? 1.0 : double(truePositives) / (truePositives + falsePositives);
  }
  double recall() const {
    return truePositives + falseNegatives == 0 ? 1.0 : double(truePositives) / (truePositives + falseNegatives);
  }
};

TEST(MessageParserCorpusTest, PrecisionAndRecall) {
  std::vector<fs::path> messages;
  for (const auto& entry : fs::directory_iterator(corpusDir())) {
    if (entry.path().extension() == ".eml") messages.push_back(entry.path());
  }
  std::sort(messages.begin(), messages.end());
  ASSERT_GE(messages.size(), 40u) << corpusDir();

  Tally ips;
  Tally domains;
  for (const auto& path : messages) {
    SCOPED_TRACE(path.filename().string());
    std::string header;
    std::string body;
    splitMessage(toCrLf(readFile(path)), header, body);
    fs::path labels = path;
    ips.add(path.stem().string(), "ip", readLabels(labels.replace_extension(".ips")),
            asSet(MessageParser::HeaderAddresses(header)));
    domains.add(path.stem().string(), "domain", readLabels(labels.replace_extension(".domains")),
                asSet(MessageParser::BodyDomains(body)));
  }
  std::cout << "corpus: " << messages.size() << " messages\n"
            << "HeaderAddresses: precision " << ips.precision() << ", recall " << ips.recall() << " ("
            << ips.truePositives << " found, " << ips.falsePositives << " false, " << ips.falseNegatives
            << " missed)\n"
            << "BodyDomains: precision " << domains.precision() << ", recall " << domains.recall() << " ("
            << domains.truePositives << " found, " << domains.falsePositives << " false, "
            << domains.falseNegatives << " missed)\n";
  EXPECT_GE(ips.precision(), 0.95);
  EXPECT_GE(ips.recall(), 0.95);
  EXPECT_GE(domains.precision(), 0.9);
  EXPECT_GE(domains.recall(), 0.9);
}

}  // namespace
}  // namespace ostrella
