// The control panel's own choices: which tutorial page an edition gets.
#include "control/control_panel.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/settings.h"
#include "tests/support/test_env.h"

namespace ostrella::control {
namespace {

TEST(TutorialPage, DependsOnTheEdition) {
  testing::TempDir dir;
  testing::IsolatedSettings settings(dir.path());
  testing::ScopedEnv site("OSTRELLA_WEBSITE", "http://site.test/");
  struct {
    const char* edition;
    const char* partnerSupport;  // "SupportPageBRWL", empty for none
    const char* want;
  } cases[] = {
      {"", "", "http://site.test/support/tutorial.htm"},
      {"TRN1", "", "http://site.test/support/tutorial2.htm"},
      {"brwl", "", "http://site.test/support/tutorial.htm"},
      {"BRWL", "", "https://www.brightwall.example/support/tutorial.htm"},
      {"BRWL", "http://partner.test/help", "http://partner.test/help/tutorial.htm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.edition) + " " + c.partnerSupport);
    saveString(settings::SupportPageBRWL, c.partnerSupport);
    EXPECT_EQ(tutorialPageAddress(c.edition), c.want);
  }
}

}  // namespace
}  // namespace ostrella::control
