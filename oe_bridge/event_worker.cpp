// The worker thread of the event channel.
#include "oe_bridge/event_worker.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/suite.h"
#include "oe_bridge/event_channel.h"
#include "platform/automation.h"
#include "platform/clipboard.h"
#include "platform/named_event.h"

namespace ostrella::oe {

namespace {

constexpr std::string_view kCallTag = "OEBridge.worker.callEngine";
constexpr std::string_view kStartTag = "OEBridge.worker.start";

// Takes the clipboard's text and empties it; "" when it holds none. The
// mail program may still hold the clipboard for a moment after its copy.
std::string takeClipboardText(std::chrono::milliseconds patience) {
  // The deadline is fixed once; with a patience of 1000 ms and 10 ms pauses, the clipboard is
  // tried about 100 times.
  auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto clipboard = Clipboard::open();
    if (clipboard) {
      // Both a failed read and a clipboard without text give "".
      auto text = (*clipboard)->text();
      (void)(*clipboard)->empty();
      return text && text->has_value() ? **text : std::string();
    }
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void callEngine(const EngineCall& call) {
  // A new object is created for each call; when creation fails, the call is logged and skipped.
  auto object = automation::createObject(call.progId);
  if (!object) {
    writeLog(kCallTag, object.error().message);
    return;
  }
  std::vector<automation::Variant> args;
  // Only a request passes its text; utility calls take no arguments.
  if (call.hasArgument) args.emplace_back(call.argument);
  auto result = (*object)->invoke(call.member, args);
  if (!result) writeLog(kCallTag, call.member + ": " + result.error().message);
}

struct EventWorker::Impl {
  EventWorkerOptions options;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`; `stop` is atomic and is read without the lock.
  int started = 0;  // 0 waiting, 1 running, -1 failed
  std::thread thread;

  void run() {
    const std::array<std::string_view, 6> names{kReportRequestEvent, kSafeListRequestEvent, kAcknowledgeEvent,
                                                kMainEvent, kReportsEvent, kSpamFolderCreatedEvent};
    std::array<std::unique_ptr<NamedEvent>, 6> events;
    bool ok = true;
    // All six events are tried even after a failure, so each one that fails gets its own log line;
    // its slot stays null.
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto made = NamedEvent::create(names[i]);
      if (!made) {
        writeLog(kStartTag, std::string(names[i]) + ": " + made.error().message);
        ok = false;
        continue;
      }
      events[i] = std::move(*made);
    }
    {
      std::lock_guard lock(mu);
      // Reports -1 when any event is missing, yet the thread goes on below with the events it has.
      started = ok ? 1 : -1;
    }
    cv.notify_all();
    // Plain references, not a structured binding: lambdas below use them,
    // which clang 14 does not allow for bindings.
    auto& report = events[0];
    auto& safeList = events[1];
    auto& ack = events[2];
    auto& main = events[3];
    auto& reports = events[4];
    auto& spamFolder = events[5];
    auto signalled = [&](std::unique_ptr<NamedEvent>& e) {
      // A missing event counts as never set, so the polling loop skips it.
      return e && e->wait(options.poll) == NamedEvent::WaitResult::kSignalled;
    };
    auto request = [&](std::string_view member) {
      // The text is taken before the acknowledgement: once acknowledged, the
      // mail program copies the next message over it at once.
      std::string text = takeClipboardText(options.clipboardPatience);
      if (ack) ack->set();
      // hasArgument is true even when the clipboard gave "", so the engine is still called with an
      // empty message.
      options.caller(EngineCall{std::string(suite::kUtilityOEProgId), std::string(member), std::move(text), true});
    };
    auto utility = [&](std::string_view member) {
      options.caller(EngineCall{std::string(suite::kUtilityProgId), std::string(member), {}, false});
    };
    // Waiting on all events at once needs all five request events; the acknowledgement is not
    // among them. Otherwise the polling loop below is used.
    if (options.eventDriven && report && safeList && main && reports && spamFolder) {
      // The switch below maps waitAny's result to an index into this array, so the array order and
      // the case numbers must stay in step.
      const std::array<NamedEvent*, 5> order{report.get(), safeList.get(), main.get(), reports.get(), spamFolder.get()};
      while (!stop.load()) {
        switch (NamedEvent::waitAny(order, options.poll)) {
          case 0: request("ReportOEMessage"); break;
          case 1: request("SafeListSender"); break;
          case 2: utility("showConfigure"); break;
          case 3: utility("showStats"); break;
          case 4: utility("showSpamFolderCreatedMessage"); break;
          // Any other result, such as a wait that timed out, only leads back to the stop check.
          default: break;
        }
      }
      return;
    }
    // Each wait lasts up to `poll`, so with 100 ms one round can take half a second; stop is
    // checked between the waits so that it takes effect sooner.
    while (!stop.load()) {
      if (signalled(report)) request("ReportOEMessage");
      if (stop.load()) break;
      if (signalled(safeList)) request("SafeListSender");
      if (stop.load()) break;
      if (signalled(main)) utility("showConfigure");
      if (stop.load()) break;
      if (signalled(reports)) utility("showStats");
      if (stop.load()) break;
      if (signalled(spamFolder)) utility("showSpamFolderCreatedMessage");
    }
  }
};

EventWorker::EventWorker(EventWorkerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The thread uses the raw Impl pointer; the destructor joins the thread before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->run();
    } catch (...) {
      std::lock_guard lock(impl->mu);
      impl->started = -1;
    }
    // Wakes waiters however run() ended, including a normal return after stop.
    impl->cv.notify_all();
  });
}

EventWorker::~EventWorker() {
  impl_->stop = true;
  // The join waits for the wait in progress, up to one polling round.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void EventWorker::requestStop() { impl_->stop = true; }

bool EventWorker::waitStarted(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mu);
  // When the bound passes with the thread still starting, `started` is 0 and the result is false.
  impl_->cv.wait_for(lock, bound, [&] { return impl_->started != 0; });
  return impl_->started == 1;
}

}  // namespace ostrella::oe
