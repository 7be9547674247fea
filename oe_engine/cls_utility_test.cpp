// clsUtility: the pages it opens and the programs it starts, recorded by the
// recording launcher; and once through the system launcher, with
// OSTRELLA_OPEN and stub programs in a test program folder.
#include "oe_engine/cls_utility.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/launcher_fake.h"
#include "tests/support/test_env.h"

namespace ostrella::oe {
namespace {

using namespace ostrella::testing;
using shell::Launch;

Launch document(std::string target) { return {Launch::Kind::kDocument, std::move(target), {}}; }
Launch program(std::string name, std::vector<std::string> args = {}) {
  return {Launch::Kind::kProgram, std::move(name), std::move(args)};
}

class ClsUtilityTest : public ::testing::Test {
 protected:
  // Calls `member` through the dispatch table and returns what it started.
  std::vector<Launch> run(const std::string& member, std::vector<automation::Variant> args = {}) {
    const auto before = launcher_->launches().size();
    clsUtility utility;
    EXPECT_TRUE(utility.invoke(member, args));
    const auto all = launcher_->launches();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  TempDir dir_;
  IsolatedSettings settings_{dir_.path()};
  ScopedEnv site_{"OSTRELLA_WEBSITE", "http://site.test/"};
  std::shared_ptr<shell::RecordingLauncher> launcher_ = std::make_shared<shell::RecordingLauncher>();
  shell::ScopedLauncher installed_{launcher_};
};

TEST_F(ClsUtilityTest, MembersInInterfaceOrder) {
  clsUtility utility;
  EXPECT_EQ(utility.memberNames(), (std::vector<std::string>{"showWebPage", "showHelp", "showConfigure", "showStats",
                                                             "showSpamFolderCreatedMessage"}));
}

TEST_F(ClsUtilityTest, OpensPagesAndStartsTheControlPanel) {
  struct {
    std::string edition;
    std::string memberId;
    std::string member;
    std::vector<automation::Variant> args;
    Launch want;
  } cases[] = {
      {"", "", "showHelp", {}, document("http://site.test/support")},
      {"BRWL", "", "showHelp", {}, document("https://www.brightwall.example/support/")},
      {"TRN1", "", "showHelp", {}, document("https://www.trn1.example/support/")},
      {"XXXX", "", "showHelp", {}, document("http://site.test/support")},
      {"", "", "showStats", {}, document("http://site.test/intel/unsubscribeStatsSettings.aspx?optoutid=")},
      {"BRWL", "M42", "showStats", {}, document("http://site.test/intel/unsubscribeStatsSettings.aspx?optoutid=M42")},
      {"", "", "showConfigure", {}, program("OstrellaControl")},
      {"TRN1", "", "showSpamFolderCreatedMessage", {}, program("OstrellaControl", {"setupExpressRule"})},
      {"", "", "showWebPage", {"file name; with $(meta) & spaces"}, document("file name; with $(meta) & spaces")},
      {"", "", "SHOWWEBPAGE", {"http://a.example/?q=1&r=2"}, document("http://a.example/?q=1&r=2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition + " " + c.member);
    testing::store(settings::Custom, c.edition);
    testing::store(settings::MemberID, c.memberId);
    EXPECT_EQ(run(c.member, c.args), std::vector<Launch>{c.want});
  }
}

TEST_F(ClsUtilityTest, PartnerPagesAreSettings) {
  testing::store(settings::SupportPageTRN1, "https://help.partner.example/ostrella");
  testing::store(settings::Custom, "TRN1");
  EXPECT_EQ(run("showHelp"), std::vector<Launch>{document("https://help.partner.example/ostrella")});
}

TEST_F(ClsUtilityTest, AStartThatFailsIsLogged) {
  launcher_->failWith(makeError(Error::Code::kNotFound, "OstrellaControl: No such file or directory"));
  clsUtility utility;
  utility.showSpamFolderCreatedMessage();
  utility.showHelp();
  const std::string log = settings_.log("Ostrella");
  EXPECT_NE(log.find("|clsUtility.showSpamFolderCreatedMessage | OstrellaControl: No such file or directory\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("|OstrellaUtilOutlook.Utility.showHelp | OstrellaControl: No such file or directory\n"),
            std::string::npos)
      << log;
}

void writeRecorder(const std::filesystem::path& p, const std::string& label, const std::filesystem::path& record) {
  std::ofstream(p) << "#!/bin/sh\nprintf '" << label << " %s\\n' \"$*\" >> '" << record.string() << "'\n";
  ::chmod(p.c_str(), 0700);
}

// The process's own launcher: the environment says where programs and the
// opener are.
class ClsUtilitySystemLauncherTest : public ::testing::Test {
 protected:
  ClsUtilitySystemLauncherTest() {
    std::filesystem::create_directories(dir_ / "programs");
    writeRecorder(dir_ / "open", "open", record());
    writeRecorder(dir_ / "programs" / "OstrellaControl", "OstrellaControl", record());
  }

  std::filesystem::path record() const { return dir_ / "record.txt"; }

  // The record's text once it holds `lines` lines (its writers are children
  // that are not waited for).
  std::string recorded(std::size_t lines) const {
    std::string text;
    testing::eventually([&] {
      std::ifstream in(record());
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return text;
  }

  TempDir dir_;
  IsolatedSettings settings_{dir_.path()};
  ScopedEnv opener_{"OSTRELLA_OPEN", (dir_ / "open").string()};
  ScopedEnv programs_{"OSTRELLA_PROGRAM_DIR", (dir_ / "programs").string()};
  ScopedEnv site_{"OSTRELLA_WEBSITE", "http://site.test/"};
};

TEST_F(ClsUtilitySystemLauncherTest, StartsRealPrograms) {
  clsUtility utility;
  utility.showSpamFolderCreatedMessage();
  EXPECT_EQ(recorded(1), "OstrellaControl setupExpressRule\n");
  std::string page = "http://a.example/?q=1&r=2";
  utility.showWebPage(page);
  EXPECT_EQ(recorded(2), "OstrellaControl setupExpressRule\nopen http://a.example/?q=1&r=2\n");
}

TEST_F(ClsUtilitySystemLauncherTest, AProgramThatCannotStartIsLogged) {
  std::filesystem::remove(dir_ / "programs" / "OstrellaControl");
  clsUtility utility;
  utility.showSpamFolderCreatedMessage();
  EXPECT_NE(settings_.log("Ostrella").find("|clsUtility.showSpamFolderCreatedMessage | "), std::string::npos)
      << settings_.log("Ostrella");
}

}  // namespace
}  // namespace ostrella::oe
