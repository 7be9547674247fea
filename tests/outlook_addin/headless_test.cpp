// The add-in in a mail program without windows (--headless): it connects,
// checks and watches as with a window, but shows nothing: the no-connection
// message goes to the log, and the one-time import waits for a start with
// a window.
#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "tests/outlook_addin/addin_fixture.h"
#include "widgets/message_box.h"

namespace ostrella::testing {
namespace {

class AddinHeadlessTest : public AddinTest {};

TEST_F(AddinHeadlessTest, NothingIsShownAndTheImportWaits) {
  struct {
    std::int32_t flags;
    bool client;
  } cases[] = {{netcheck::kLan, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    flags_ = c.flags;
    MessageBox::clearShown();
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    auto addin = makeConnect();
    connect(addin, std::make_shared<mailstore::MailApplication>(store_));
    setLogSink({});
    EXPECT_TRUE(MessageBox::shown().isEmpty());
    EXPECT_EQ(importShown_, 0);
    EXPECT_EQ(stored(settings::ImportOutlookSafeList), "");
    EXPECT_EQ(addin->soapClient().isEmpty(), !c.client);
    const std::string text =
        "|OstrellaForOutlook.Connect.OnConnection | Ostrella is unable to detect your Internet connection and may "
        "not function properly.\n";
    EXPECT_EQ(lines.size() == 1 && lines[0].ends_with(text), !c.client) << ::testing::PrintToString(lines);
    // Watching and the processors start all the same.
    EXPECT_NE(addin->singleItemHost(), nullptr);
    EXPECT_NE(addin->startUpHost(), nullptr);
    EXPECT_FALSE(addin->newItems(1).isEmpty());
  }
}

}  // namespace
}  // namespace ostrella::testing

namespace ostrella::testing {
namespace {

// The headless mail program ends without an explorer's Close: dropping the
// add-in stops its start-up check between two messages instead of waiting
// for the whole Inbox to be checked.
TEST_F(AddinHeadlessTest, DroppingTheAddInStopsTheStartUpCheck) {
  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) deliver(inbox_, message("stranger" + std::to_string(i) + "@example.net", "hello"));
  gateway_.hang(true);  // the first question waits for its answer
  auto addin = makeConnect();
  connect(addin, std::make_shared<mailstore::MailApplication>(store_));
  auto asked = [&] {
    std::size_t n = 0;
    for (const auto& c : gateway_.calls()) n += c.operation == "isItemSpam";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  // The answer comes while the add-in is being dropped.
  std::thread answer([&] { gateway_.hang(false); });
  addin.reset();
  answer.join();
  EXPECT_EQ(outlook::addin::Connect::liveObjects(), 0);
  // Stopped after the first message, or the one after it, should the
  // answer have come before the stop was queued.
  EXPECT_LE(asked(), 2u);
}

}  // namespace
}  // namespace ostrella::testing
