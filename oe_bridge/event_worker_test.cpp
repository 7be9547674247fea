// The worker and the six events: each signal reaches its engine call, a
// request carries the clipboard's text byte for byte and is acknowledged,
// and the worker and its events go when it stops.
#include "oe_bridge/event_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "common/suite.h"
#include "oe_bridge/event_channel.h"
#include "platform/clipboard.h"
#include "platform/named_event.h"
#include "tests/support/test_env.h"

namespace ostrella::oe {
namespace {

// Both ways of waiting: on the five events one after another, and on all at
// once.
class EventWorkerTest : public ::testing::TestWithParam<bool> {
 protected:
  // A 10 ms poll keeps the tests short, and the caller records each call instead of reaching the
  // engine.
  std::unique_ptr<EventWorker> start(std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    EventWorkerOptions options;
    options.eventDriven = GetParam();
    options.poll = poll;
    // The worker thread appends while the test thread reads, so both sides take mu_.
    options.caller = [this](const EngineCall& call) {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    };
    auto worker = std::make_unique<EventWorker>(options);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(worker->waitStarted(std::chrono::seconds(5)));
    return worker;
  }
  std::vector<EngineCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  testing::TempDir dir_;
  testing::IsolatedSettings settings_{dir_.path()};
  std::mutex mu_;
  std::vector<EngineCall> calls_;
};

TEST_P(EventWorkerTest, EachEventReachesItsEngineCall) {
  auto worker = start();
  std::string source = "From: a@example.org\r\nSubject: caf\xe9\r\n\r\n";
  // Every byte from 1 to 255 is appended, to show the text passes through the clipboard unchanged.
  for (int b = 1; b < 256; ++b) source += static_cast<char>(b);
  struct Case {
    std::string_view event;
    std::string_view progId;
    std::string member;
    bool request;
  } cases[] = {
      {kReportRequestEvent, suite::kUtilityOEProgId, "ReportOEMessage", true},
      {kSafeListRequestEvent, suite::kUtilityOEProgId, "SafeListSender", true},
      {kMainEvent, suite::kUtilityProgId, "showConfigure", false},
      {kReportsEvent, suite::kUtilityProgId, "showStats", false},
      {kSpamFolderCreatedEvent, suite::kUtilityProgId, "showSpamFolderCreatedMessage", false},
  };
  // The acknowledgement is opened once, before any signal, so that each request's set() can be
  // seen.
  auto ack = NamedEvent::open(kAcknowledgeEvent, NamedEvent::Access::kFull);
  ASSERT_TRUE(ack) << ack.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    std::size_t before = calls().size();
    if (c.request) {
      auto clipboard = Clipboard::open();
      ASSERT_TRUE(clipboard);
      // The clipboard is emptied before new text is put on it.
      ASSERT_TRUE((*clipboard)->empty());
      ASSERT_TRUE((*clipboard)->setText(source));
    }
    auto event = NamedEvent::open(c.event, NamedEvent::Access::kModify);
    ASSERT_TRUE(event) << event.error().message;
    (*event)->set();
    // Waits until the record grows instead of sleeping for a fixed time.
    ASSERT_TRUE(testing::eventually([&] { return calls().size() > before; }));
    EngineCall call = calls().back();
    EXPECT_EQ(call.progId, c.progId);
    EXPECT_EQ(call.member, c.member);
    EXPECT_EQ(call.hasArgument, c.request);
    if (c.request) {
      EXPECT_EQ(call.argument, source);
      // The worker sets the acknowledgement before it calls the caller, so by now it must already
      // be set.
      EXPECT_EQ((*ack)->wait(std::chrono::seconds(5)), NamedEvent::WaitResult::kSignalled);
      auto clipboard = Clipboard::open();
      ASSERT_TRUE(clipboard);
      EXPECT_FALSE((*clipboard)->text()->has_value()) << "the worker empties the clipboard";
    }
  }
  // Exactly one call per event, and no extra ones.
  EXPECT_EQ(calls().size(), std::size(cases));
}

TEST_P(EventWorkerTest, AnEmptyClipboardGivesAnEmptyMessage) {
  auto worker = start();
  (*NamedEvent::open(kReportRequestEvent, NamedEvent::Access::kModify))->set();
  ASSERT_TRUE(testing::eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls()[0].argument, "");
  EXPECT_TRUE(calls()[0].hasArgument);
}

TEST_P(EventWorkerTest, StopsWithinOneRoundAndItsEventsGoWithIt) {
  // Uses the default poll, so stopping is tested against a full-length round.
  auto worker = start(EventWorkerOptions{}.poll);  // the real round: five waits of 100 ms
  ASSERT_TRUE(NamedEvent::open(kMainEvent, NamedEvent::Access::kModify));
  worker->requestStop();
  // Nobody else holds the events: once the worker ends they are gone.
  EXPECT_TRUE(testing::eventually([] { return !NamedEvent::open(kMainEvent, NamedEvent::Access::kModify); },
                                  std::chrono::seconds(1)));
  // Destroying the worker joins its thread.
  worker.reset();
  // Each of the other events must be gone as well.
  for (auto name : {kReportRequestEvent, kSafeListRequestEvent, kAcknowledgeEvent, kReportsEvent, kSpamFolderCreatedEvent}) {
    EXPECT_FALSE(NamedEvent::open(name, NamedEvent::Access::kModify)) << name;
  }
}

// Runs each test once with events polled one after another and once with all awaited together,
// naming the runs after the mode.
INSTANTIATE_TEST_SUITE_P(Waiting, EventWorkerTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "AllAtOnce" : "OneAfterAnother"; });

}  // namespace
}  // namespace ostrella::oe
