// ostrella-invoke reaches the Outlook side's classes and the connection
// checker by ProgID from a shell.
#include "tests/outlook/outlook_fixture.h"

namespace ostrella::testing {
namespace {

TEST_F(OutlookTest, InvokeReachesTheNewClassesByProgId) {
  const std::string invoke = (binDir() / "ostrella-invoke").string();
  // One lower-case entry: the first case expects an upper-case spelling of it to match, and the
  // second expects a trailing part of it not to match.
  store(settings::BlackList, "bad@example.net");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"OstrellaUtilOutlook.clsUtilityOutlook", "isEmailAddressOnBlacklist", "BAD@example.net"}, 0, "True"},
      {{"OstrellaUtilOutlook.clsUtilityOutlook", "isEmailAddressOnBlacklist", "ad@example.net"}, 0, "False"},
      {{"OstrellaUtilOutlook.clsUtility", "showSpamFolderCreatedMessage"}, 1, ""},
      {{"OstrellaConnectionChecker.CNetConnect", "Dial", "2"}, 0, "False"},
  };
  // Each case runs the built ostrella-invoke program with a ProgID, a member name and its
  // arguments, then compares the exit status and the standard output. The error text is printed
  // when the status differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv{invoke};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The checker's test site: a closed port on this machine.
    store(settings::KnownTestSites, "http://127.0.0.1:" + std::to_string(1) + "/");
    auto r = runCommand(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto r = runCommand({invoke, "OstrellaUtilOutlook.clsUtilityOutlook", "addToDomainBlacklist",
                       "see http://www.spamvertised.com/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(settings::DomainBlackList), "SPAMVERTISED.COM");
}

}  // namespace
}  // namespace ostrella::testing
