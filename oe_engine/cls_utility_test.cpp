// clsUtility: the pages it opens and the programs it starts, recorded
// through OSTRELLA_OPEN and stub programs in a test program folder.
#include "oe_engine/cls_utility.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "tests/support/test_env.h"

namespace ostrella::oe {
namespace {

using namespace ostrella::testing;
using namespace std::chrono_literals;

// Writes a shell script that appends the label and its arguments, joined by blanks, as one line to
// the record file, then makes it runnable by its owner only. The label and the path are put inside
// single quotes.
void writeRecorder(const std::filesystem::path& p, const std::string& label, const std::filesystem::path& record) {
  std::ofstream(p) << "#!/bin/sh\nprintf '" << label << " %s\\n' \"$*\" >> '" << record.string() << "'\n";
  ::chmod(p.c_str(), 0700);
}

class ClsUtilityTest : public ::testing::Test {
 protected:
  ClsUtilityTest()
      : settings_(dir_.path()),
        opener_("OSTRELLA_OPEN", (dir_ / "open").string()),
        programs_("OSTRELLA_PROGRAM_DIR", (dir_ / "programs").string()),
        site_("OSTRELLA_WEBSITE", "http://site.test/") {
    std::filesystem::create_directories(dir_ / "programs");
    writeRecorder(dir_ / "open", "open", record());
    writeRecorder(dir_ / "programs" / "OstrellaControl", "OstrellaControl", record());
  }

  std::filesystem::path record() const { return dir_ / "record.txt"; }

  // Calls `member` through the dispatch table and returns what it started
  // (the record is written by a child that is not waited for).
  std::string run(const std::string& member, std::vector<automation::Variant> args = {}) {
    // The old record is removed, so only what this call starts is read.
    std::filesystem::remove(record());
    clsUtility utility;
    EXPECT_TRUE(utility.invoke(member, args));
    std::string text;
    // Polls until the record ends in a newline, which means the child has written a whole line.
    eventually([&] {
      std::ifstream in(record());
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
      return !text.empty() && text.back() == '\n';
    });
    return text;
  }

  TempDir dir_;
  IsolatedSettings settings_;
  ScopedEnv opener_, programs_, site_;
};

TEST_F(ClsUtilityTest, MembersInInterfaceOrder) {
  clsUtility utility;
  EXPECT_EQ(utility.memberNames(), (std::vector<std::string>{"showWebPage", "showHelp", "showConfigure", "showStats",
                                                             "showSpamFolderCreatedMessage"}));
}

// The edition in Custom chooses the support page, and an unknown edition falls back to the site.
// showStats appends the member id. showConfigure starts OstrellaControl with no arguments, which
// records "OstrellaControl " with a trailing blank. showWebPage's text reaches the opener as one
// argument with its shell characters intact. Member names match in any case.
TEST_F(ClsUtilityTest, OpensPagesAndStartsTheControlPanel) {
  struct {
    std::string edition;
    std::string memberId;
    std::string member;
    std::vector<automation::Variant> args;
    std::string want;
  } cases[] = {
      {"", "", "showHelp", {}, "open http://site.test/support\n"},
      {"BRWL", "", "showHelp", {}, "open https://www.brightwall.example/support/\n"},
      {"TRN1", "", "showHelp", {}, "open https://www.trn1.example/support/\n"},
      {"XXXX", "", "showHelp", {}, "open http://site.test/support\n"},
      {"", "", "showStats", {}, "open http://site.test/intel/unsubscribeStatsSettings.aspx?optoutid=\n"},
      {"BRWL", "M42", "showStats", {}, "open http://site.test/intel/unsubscribeStatsSettings.aspx?optoutid=M42\n"},
      {"", "", "showConfigure", {}, "OstrellaControl \n"},
      {"TRN1", "", "showSpamFolderCreatedMessage", {}, "OstrellaControl setupExpressRule\n"},
      {"", "", "showWebPage", {"file name; with $(meta) & spaces"}, "open file name; with $(meta) & spaces\n"},
      {"", "", "SHOWWEBPAGE", {"http://a.example/?q=1&r=2"}, "open http://a.example/?q=1&r=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition + " " + c.member);
    testing::store(settings::Custom, c.edition);
    testing::store(settings::MemberID, c.memberId);
    EXPECT_EQ(run(c.member, c.args), c.want);
  }
}

// A stored partner page replaces the built-in page for that edition.
TEST_F(ClsUtilityTest, PartnerPagesAreSettings) {
  testing::store(settings::SupportPageTRN1, "https://help.partner.example/ostrella");
  testing::store(settings::Custom, "TRN1");
  EXPECT_EQ(run("showHelp"), "open https://help.partner.example/ostrella\n");
}

// With the stub gone, the start fails, and the failure is written to the "Ostrella" log under the
// clsUtility.showSpamFolderCreatedMessage tag.
TEST_F(ClsUtilityTest, AProgramThatCannotStartIsLogged) {
  std::filesystem::remove(dir_ / "programs" / "OstrellaControl");
  clsUtility utility;
  utility.showSpamFolderCreatedMessage();
  EXPECT_NE(settings_.log("Ostrella").find("|clsUtility.showSpamFolderCreatedMessage | "), std::string::npos)
      << settings_.log("Ostrella");
}

}  // namespace
}  // namespace ostrella::oe
