// The bridge's worker in the control panel's process: it creates the six
// named events, polls them in turn and turns each request of the mail
// program into one call of the spam engine, by ProgID.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrella::oe {

// One engine call: the class's ProgID, the member, and its one text
// argument (empty and absent for the members without one).
struct EngineCall {
  std::string progId;
  std::string member;
  std::string argument;
  bool hasArgument = false;
};
using EngineCaller = std::function<void(const EngineCall&)>;

// Calls the member through the automation layer (the engine server); the
// result is not used and a failure is only logged.
void callEngine(const EngineCall& call);

struct EventWorkerOptions {
  // Waits on all five request events at once and answers whichever is set,
  // looking at them in the polling order. Off: waits on each in turn for
  // `poll`, which leaves a request waiting for up to four other waits
  // (bench/bridge measures it: about 400 ms a message).
  bool eventDriven = true;
  // Each event is waited on this long in turn; with eventDriven, how often
  // the stop request is looked at.
  std::chrono::milliseconds poll{100};
  // How long the clipboard may stay busy before a request goes on without
  // its text.
  std::chrono::milliseconds clipboardPatience{1000};
  EngineCaller caller = callEngine;
};

class EventWorker {
 public:
  // Starts the worker thread; the events exist once it runs (started()
  // waits for that).
  explicit EventWorker(EventWorkerOptions options = {});
  // Stops it within one polling round and closes the events.
  ~EventWorker();
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;

  // Tells the thread to end after the wait it is in; the destructor joins.
  void requestStop();

  // True once the six events are created (false when one could not be).
  bool waitStarted(std::chrono::milliseconds bound);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrella::oe
