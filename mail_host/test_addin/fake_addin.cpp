// A stand-in add-in library for the host's tests: its Connect writes each
// call it gets to the test's recorder ("MailHostTest.Recorder", a class the
// test registers) and hooks the active window's Close event.
#include <atomic>
#include <string>

#include "platform/automation.h"

namespace {

using ostrella::Result;
using ostrella::automation::ObjectRef;
using ostrella::automation::Param;
using ostrella::automation::ParamType;
using ostrella::automation::Variant;

// Count of Connect objects alive right now. The constructor raises it and the destructor lowers
// it, and DllCanUnloadNow answers from it.
std::atomic<int> gLive{0};

// Creates a new recorder object on every call. If creation fails, the line is silently dropped,
// and the result of Record is ignored.
void record(const std::string& line) {
  auto recorder = ostrella::automation::createObject("MailHostTest.Recorder");
  if (recorder) (void)(*recorder)->call("Record", {line});
}

// Turns an argument into a short word for the recorded line: empty gives "nothing", a string array
// gives "array(n)" with its element count, and an object gives "object". Anything else gives its
// string form, or "?" when that conversion fails.
std::string describe(const Variant& v) {
  switch (v.type()) {
    case Variant::Type::kEmpty: return "nothing";
    case Variant::Type::kStringArray: return "array(" + std::to_string(v.asStringArray().size()) + ")";
    case Variant::Type::kObject: return "object";
    default: return v.toString().valueOr("?");
  }
}

class Connect : public ostrella::automation::Dispatch {
 public:
  Connect() {
    ++gLive;
    const Param any{};
    // Argument 0 is never described, only kept. It is held in app_ when it is an object, so
    // ActiveExplorer can be asked of it.
    addMember("OnConnection", {any, any, any, any}, [this](std::vector<Variant>& a) -> Result<Variant> {
      record("OnConnection " + describe(a[1]) + " " + describe(a[2]) + " " + describe(a[3]));
      app_ = a[0].type() == Variant::Type::kObject ? a[0].asObject() : nullptr;
      // With no application object, an empty Variant stands in for the explorer. That also sends
      // the code down the "no explorer" branch, just as a failed ActiveExplorer call does.
      auto explorer = app_ ? app_->call("ActiveExplorer") : Result<Variant>(Variant());
      if (explorer && explorer->type() == Variant::Type::kObject) {
        auto hooked = ostrella::automation::advise(explorer->asObject(), "Close", [](std::vector<Variant>&) { record("Close"); });
        // If advise fails, close_ stays default-constructed and OnDisconnection still calls
        // disconnect on it.
        if (hooked) close_ = std::move(*hooked);
        auto bars = explorer->asObject()->call("CommandBars");
        if (bars) (void)bars->asObject()->call("Add", {"Fake"});
      } else {
        record("no explorer");
      }
      return Variant();
    });
    addMember("OnStartupComplete", {any}, [](std::vector<Variant>& a) -> Result<Variant> {
      record("OnStartupComplete " + describe(a[0]));
      return Variant();
    });
    addMember("OnBeginShutdown", {any}, [](std::vector<Variant>& a) -> Result<Variant> {
      record("OnBeginShutdown " + describe(a[0]));
      return Variant();
    });
    // Drops the Close hook and the application reference taken in OnConnection, so no further
    // "Close" lines are recorded after this.
    addMember("OnDisconnection", {any, any}, [this](std::vector<Variant>& a) -> Result<Variant> {
      record("OnDisconnection " + describe(a[0]) + " " + describe(a[1]));
      close_.disconnect();
      app_.reset();
      return Variant();
    });
  }
  ~Connect() override { --gLive; }

 private:
  ObjectRef app_;
  ostrella::automation::EventConnection close_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {
  // Every creation through this factory makes a new Connect, so each live instance counts
  // separately in gLive.
  ostrella::automation::registerClass("MailHostTest.Connect", "", []() -> Result<ObjectRef> {
    return ObjectRef(std::make_shared<Connect>());
  });
  return 0;
}

// Returns 0 (may unload) only when no Connect is alive, and 1 otherwise.
extern "C" __attribute__((visibility("default"))) int DllCanUnloadNow() { return gLive.load() == 0 ? 0 : 1; }
