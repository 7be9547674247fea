// The service's pages.
#include "gateway/pages.h"

#include <gtest/gtest.h>

namespace ostrella::gateway {
namespace {

TEST(PagesTest, StaticPages) {
  struct {
    std::string_view path;
    bool exists;
  } cases[] = {{"/support", true},       {"/support/tutorial.htm", true}, {"/support/tutorial2.htm", true},
               {"/support/x.htm", false}, {"/support/../etc", false},     {"/", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(staticPage(c.path).has_value(), c.exists);
  }
}

TEST(PagesTest, StatsPageEscapesTheMemberIdentifier) {
  // {3, 1, 7, 2} fill spamReports, hamReports, spamVotes and hamVotes in that order, so the first
  // row shows 3 and the last row shows 2.
  std::string html = statsPage("<script>alert('x')</script>&\"", {3, 1, 7, 2});
  // The raw tag must appear nowhere; every special character comes out only as a character
  // reference.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"), std::string::npos);
  EXPECT_NE(html.find("<tr><th>Spam reports</th><td>3</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<tr><th>Sources reported as not spam</th><td>2</td></tr>"), std::string::npos);
}

}  // namespace
}  // namespace ostrella::gateway
