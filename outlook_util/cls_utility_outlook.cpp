// clsUtilityOutlook: verdict, queue, cleanse and reports.
#include "outlook_util/cls_utility_outlook.h"

#include <stdexcept>

#include "common/gateway.h"
#include "common/lists.h"
#include "common/error_trap.h"
#include "common/log.h"
#include "common/message_parser.h"
#include "common/settings.h"
#include "common/suite.h"
#include "mail_store/safe_items.h"
#include "platform/ascii.h"
#include "platform/launcher.h"

namespace ostrella::outlook {

namespace {

// Prefix of every trap tag and of the spamCheck log entry; the member name follows it.
constexpr std::string_view kTagPrefix = "OstrellaUtilOutlook.UtilityOutlook.";
// Only items whose MessageClass equals this text exactly are judged or reported; the comparison is
// case-sensitive, while cleanseData's Restrict filter writes it in upper case.
constexpr std::string_view kNote = "IPM.Note";

// The member `name`'s error trap (common/error_trap.h).
template <class Body>
void trap(std::string_view name, Body&& body) noexcept {
  trapWithTag(kTagPrefix, name, std::forward<Body>(body));
}

// One statement whose failure is ignored; its description is kept as the
// last error, which the cleanse traces.
template <class Body>
void ignore(std::string& lastError, Body&& body) noexcept {
  // Only the latest failure survives in lastError; earlier ones are overwritten. Throws not
  // derived from std::exception reach the noexcept boundary and end the program.
  try {
    body();
  } catch (const std::exception& e) {
    lastError = e.what();
  }
}

const ObjectRef& objectIn(const Variant& v) {
  // Every get, put and callOn goes through here, so using a member of an unset or non-object
  // Variant fails like any other call and is caught by the surrounding trap or ignore.
  if (v.type() != Variant::Type::kObject || !v.asObject()) throw Trapped("Object variable or With block variable not set");
  return v.asObject();
}

Variant get(const Variant& object, std::string_view member) { return need(objectIn(object)->call(member)); }
// A property write is a call with the one value as its argument.
void put(const Variant& object, std::string_view member, Variant value) {
  (void)need(objectIn(object)->call(member, {std::move(value)}));
}
Variant callOn(const Variant& object, std::string_view member, std::vector<Variant> args = {}) {
  return need(objectIn(object)->call(member, std::move(args)));
}
std::string text(const Variant& v) { return need(v.toString()); }

// A count as the object gives it, in 64 bits: a folder may hold more
// messages than a 16-bit integer counts.
std::int64_t countOf(const Variant& v) {
  // Text counts are trimmed and must parse whole. Example: " 42 " gives 42, while "42x" stops
  // after two characters and fails as a type mismatch; other types go through toInt32.
  if (v.type() == Variant::Type::kString) {
    const std::string s(ascii::trimBlanks(v.asString()));
    try {
      std::size_t used = 0;
      const long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
    throw Trapped("Type mismatch");
  }
  return need(v.toInt32());
}

// The window's control `control`, member `member` set to `value`.
void setOn(const Variant& window, std::string_view control, std::string_view member, Variant value) {
  // The window is driven purely by member names: the control is read from the window, then its
  // member is written.
  put(get(window, control), member, std::move(value));
}

bool isSet(const Variant& v) { return v.type() == Variant::Type::kObject && v.asObject(); }

// A domain worth recording: long enough, no markup, not the web's own
// standards body nor a block-list operator.
bool isRecordableDomain(std::string_view domain) {
  // Example: "a.io" is rejected (4 characters), "x.com>" for its markup sign, "mail.w3.org" for
  // the substring; "ads.example.com" passes. Only the length test trims blanks; the others look at
  // the text as given.
  return ascii::trimBlanks(domain).size() >= 5 && domain.find_first_of("=><") == std::string_view::npos &&
         domain.find("w3.org") == std::string_view::npos && domain.find("sorbs.") == std::string_view::npos;
}

std::string nowText() {
  // Keeps what formatLogLine writes before its first '|'; without a '|', find gives npos and the
  // whole line is kept.
  const std::string line = formatLogLine("", "");
  return line.substr(0, line.find('|'));
}

}  // namespace

// Reads the "Debug" setting once per outermost call: a cleanse traces
// several lines per message.
struct CallScope {
  // depth_ counts nested calls on this object, and only the outermost reads the setting; the
  // destructor runs even when the call throws, so the count cannot drift. Example: cleanseData at
  // depth 1 reaches isEmailAddressOnWhitelist at depth 2, which does not read Debug again.
  explicit CallScope(clsUtilityOutlook& o) : object(o) {
    if (object.depth_++ == 0) object.refreshTracing();
  }
  ~CallScope() { --object.depth_; }
  clsUtilityOutlook& object;
};

void clsUtilityOutlook::refreshTracing() {
  // Only the exact text "True" turns tracing on; a missing or unreadable setting reads as empty
  // and leaves it off.
  tracing_ = settings::getString(settings::Debug).valueOr("") == "True";
}

void clsUtilityOutlook::trace(std::string_view line) {
  if (tracing_) debugTrace(line);
}

clsUtilityOutlook::clsUtilityOutlook() {
  // Each object field becomes a read/write property; a write stores the Variant as given, with no
  // check that it holds an object.
  auto objectMember = [this](std::string name, Variant clsUtilityOutlook::*member) {
    addProperty(
        std::move(name), [this, member]() -> Result<Variant> { return this->*member; },
        [this, member](const Variant& v) -> Status {
          this->*member = v;
          return {};
        });
  };
  objectMember("mobjItem", &clsUtilityOutlook::mobjItem);
  objectMember("mobjSpamFolder", &clsUtilityOutlook::mobjSpamFolder);
  objectMember("mfrmStatus", &clsUtilityOutlook::mfrmStatus);
  objectMember("mobjNamespace", &clsUtilityOutlook::mobjNamespace);
  objectMember("mobjDefaultFolder", &clsUtilityOutlook::mobjDefaultFolder);
  addProperty(
      "mbolOnlyProcessUnread", [this]() -> Result<Variant> { return Variant(mbolOnlyProcessUnread); },
      [this](const Variant& v) -> Status {
        // A value that does not convert to bool returns the error and leaves the field unchanged.
        auto b = v.toBool();
        if (!b) return b.error();
        mbolOnlyProcessUnread = *b;
        return {};
      });
  objectMember("mobjSoapClient", &clsUtilityOutlook::mobjSoapClient);

  using Args = std::vector<Variant>;
  // Adapts a member with no arguments and no result to the method form, answering with an empty
  // Variant.
  auto none = [this](void (clsUtilityOutlook::*fn)()) {
    return [this, fn](Args&) -> Result<Variant> {
      (this->*fn)();
      return Variant();
    };
  };
  auto textOf = [](const Variant& v) -> Result<std::string> { return v.toString(); };
  addMethod("DestroyItemsForProcessing", 0, 0, none(&clsUtilityOutlook::DestroyItemsForProcessing));
  addMethod("KillProcessing", 0, 0, none(&clsUtilityOutlook::KillProcessing));
  addMethod("InitCancelObject", 1, 1, [this](Args& a) -> Result<Variant> {
    // The handle must convert to a 32-bit integer; otherwise the error is returned and
    // InitCancelObject is not called.
    auto h = a[0].toInt32();
    if (!h) return h.error();
    InitCancelObject(*h);
    return Variant();
  });
  addMethod("InitializeItemProcessing", 0, 0, none(&clsUtilityOutlook::InitializeItemProcessing));
  addMethod("AddItemForProcessing", 1, 1, [this](Args& a) -> Result<Variant> {
    AddItemForProcessing(a[0]);
    return Variant();
  });
  addMethod("DefineReportMessageValues", 2, 2, [this](Args& a) -> Result<Variant> {
    DefineReportMessageValues(a[0], a[1]);
    return Variant();
  });
  addMethod("DefineSingleItemGlobals", 2, 2, [this](Args& a) -> Result<Variant> {
    DefineSingleItemGlobals(a[0], a[1]);
    return Variant();
  });
  addMethod("DefineValuesReportHam", 2, 2, [this](Args& a) -> Result<Variant> {
    DefineValuesReportHam(a[0], a[1]);
    return Variant();
  });
  addMethod("DefineCleanseSingleItemValues", 3, 3, [this](Args& a) -> Result<Variant> {
    DefineCleanseSingleItemValues(a[0], a[1], a[2]);
    return Variant();
  });
  addMethod("DefineMultiProcessValues", 4, 4, [this](Args& a) -> Result<Variant> {
    // Only the flag argument is converted here; the object arguments pass through as Variants and
    // are checked when first used.
    auto unread = a[2].toBool();
    if (!unread) return unread.error();
    DefineMultiProcessValues(a[0], a[1], *unread, a[3]);
    return Variant();
  });
  addMethod("DefineCleanseNowValues", 6, 6, [this](Args& a) -> Result<Variant> {
    auto unread = a[3].toBool();
    if (!unread) return unread.error();
    DefineCleanseNowValues(a[0], a[1], a[2], *unread, a[4], a[5]);
    return Variant();
  });
  addMethod("reportMessage", 0, 0, none(&clsUtilityOutlook::reportMessage));
  addMethod("reportRepeatMessage", 1, 1, [this](Args& a) -> Result<Variant> {
    reportRepeatMessage(a[0]);
    return Variant();
  });
  addMethod("getToAddress", 1, 1, [this](Args& a) -> Result<Variant> { return Variant(getToAddress(a[0])); });
  addMethod("GetFromAddress", 1, 1, [this](Args& a) -> Result<Variant> { return Variant(GetFromAddress(a[0])); });
  addMethod("GetBody", 1, 1, [this](Args& a) -> Result<Variant> { return Variant(GetBody(a[0])); });
  addMethod("GetHeaders", 1, 1, [this](Args& a) -> Result<Variant> { return Variant(GetHeaders(a[0])); });
  addMethod("cleanseSingleItem", 1, 1, [this](Args& a) -> Result<Variant> {
    cleanseSingleItem(a[0]);
    return Variant();
  });
  // Wraps a string test: the one argument is converted to text (a failure returns its error), and
  // the bool answer is returned as a Variant.
  auto test = [this, textOf](bool (clsUtilityOutlook::*fn)(const std::string&)) {
    return [this, fn, textOf](Args& a) -> Result<Variant> {
      auto s = textOf(a[0]);
      if (!s) return s.error();
      return Variant((this->*fn)(*s));
    };
  };
  addMethod("isEmailAddressOnWhitelist", 1, 1, test(&clsUtilityOutlook::isEmailAddressOnWhitelist));
  addMethod("isEmailAddressOnBlacklist", 1, 1, test(&clsUtilityOutlook::isEmailAddressOnBlacklist));
  addMethod("hasDomainBeenReportedBefore", 1, 1, test(&clsUtilityOutlook::hasDomainBeenReportedBefore));
  addMethod("multiProcess", 0, 0, none(&clsUtilityOutlook::multiProcess));
  addMethod("cleanseData", 0, 0, none(&clsUtilityOutlook::cleanseData));
  addMethod("ReportHAM", 0, 0, none(&clsUtilityOutlook::ReportHAM));
  addMethod("cleanseNow", 0, 0, none(&clsUtilityOutlook::cleanseNow));
  addMethod("addToDomainBlacklist", 1, 1, [this, textOf](Args& a) -> Result<Variant> {
    auto s = textOf(a[0]);
    if (!s) return s.error();
    addToDomainBlacklist(*s);
    return Variant();
  });
}

clsUtilityOutlook::~clsUtilityOutlook() {
  // The scope reads Debug, so the two trace lines follow the current setting.
  CallScope scope(*this);
  trace("CLASS TERMINATING");
  mobjItem = mobjSpamFolder = mfrmStatus = mobjNamespace = mobjDefaultFolder = mobjSoapClient = Variant();
  // The timer is removed before the loop is told to quit, so no further tick runs for this object.
  if (loop_ && timer_) loop_->removeTimer(timer_);
  if (ownLoop_) {
    ownLoop_->quit();
    // When the last reference is dropped on the object's own loop thread, a join would mean the
    // thread joining itself, which std::thread refuses, so it is detached; the loop has been told
    // to quit either way.
    if (ownLoopThread_.get_id() == std::this_thread::get_id()) ownLoopThread_.detach();
    else if (ownLoopThread_.joinable()) ownLoopThread_.join();
  }
  {
    std::lock_guard lock(queueMu_);
    queue_.clear();
  }
  trace("CLASS TERMINATED");
}

// ---------------------------------------------------------------- queue

void clsUtilityOutlook::InitCancelObject(std::int32_t lCancelEvent) {
  CallScope scope(*this);
  // Failures are dropped here without even a trace; cancelWatcher_ may then stay empty, which
  // acknowledgeCancel tolerates.
  std::string ignored;
  ignore(ignored, [&] {
    cancelWatcher_ = need(automation::createObject(threadhost::kCancelWatcherClsid));
    (void)need(cancelWatcher_->call("AttachEvent", {lCancelEvent}));
    trace("CANCEL INITIALIZED");
  });
}

void clsUtilityOutlook::InitializeItemProcessing() {
  CallScope scope(*this);
  // A second call returns here, so the timer, and any thread for it, is made once per object.
  if (timer_) return;
  // When the calling thread has an event loop, the timer ticks on that thread.
  loop_ = threadhost::EventLoop::current();
  if (!loop_) {
    // Not hosted: the timer gets a thread of its own.
    ownLoop_ = std::make_shared<threadhost::EventLoop>();
    ownLoopThread_ = std::thread([loop = ownLoop_] { loop->run(); });
    loop_ = ownLoop_.get();
  }
  // The tick holds no reference: the object ends when its owner drops it.
  std::weak_ptr<clsUtilityOutlook> weak = weak_from_this();
  timer_ = loop_->addTimer(std::chrono::milliseconds(100), [weak] {
    if (auto self = weak.lock()) self->spamCheck();
  });
}

void clsUtilityOutlook::AddItemForProcessing(const Variant& objItem) {
  CallScope scope(*this);
  {
    std::lock_guard lock(queueMu_);
    // The item is held by the queue until spamCheck removes it.
    queue_.push_back(objItem);
  }
  trace("ADDING ITEM");
  // Before InitializeItemProcessing there is no timer, so items wait in the queue; a timer that is
  // already enabled is left alone.
  if (loop_ && timer_ && !loop_->timerEnabled(timer_)) {
    loop_->setTimerEnabled(timer_, true);
    trace("ENABLED THE TIMER");
  }
}

std::size_t clsUtilityOutlook::queuedItems() {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

bool clsUtilityOutlook::timerEnabled() const { return loop_ && timer_ && loop_->timerEnabled(timer_); }

// Setting runAlerts_ to 0 opens a run in which showSpamAlert only adds to the count; at the end it
// goes to -1 and the run launches one alert for the total. Example: three spam items in one tick
// raise runAlerts_ to 3 and launch the alert once with "3".
void clsUtilityOutlook::spamCheck() {
  CallScope scope(*this);
  {
    std::lock_guard lock(queueMu_);
    runAlerts_ = 0;
  }
  try {
    trace("CHECK EVENT STARTED");
    for (;;) {
      Variant element;
      std::size_t before = 0;
      {
        std::lock_guard lock(queueMu_);
        if (queue_.empty()) break;
        // The front item stays in the queue while it is judged; it is removed only afterwards.
        element = queue_.front();
        before = queue_.size();
      }
      trace("COUNT BEFORE REMOVE: " + std::to_string(before));
      // An element that holds no object is removed without being judged.
      if (isSet(element)) {
        trace("ITEM CHECK EVENT STARTED");
        cleanseSingleItem(element);
        trace("ITEM CHECK COMPLETE");
      }
      std::size_t after = 0;
      {
        // By identity: the queue may have been emptied and refilled meanwhile.
        std::lock_guard lock(queueMu_);
        if (!queue_.empty() && queue_.front() == element) queue_.pop_front();
        after = queue_.size();
      }
      // The reference is dropped before events run, so it is not held across them.
      element = Variant();
      trace("COUNT AFTER REMOVE: " + std::to_string(after));
      // Items handed over while this one was judged join this run.
      letMessagesRun();
    }
    trace("CHECK EVENT COMPLETE");
    // Reached only when the queue is empty; a failure caught below skips it, leaving the timer on
    // so the next tick tries again.
    loop_->setTimerEnabled(timer_, false);
  } catch (const std::exception& e) {
    writeLog(std::string(kTagPrefix) + "spamCheck", e.what());
    trace(std::string("ERROR IN PROCESSING: ") + e.what());
  }
  std::int64_t found = 0;
  {
    std::lock_guard lock(queueMu_);
    found = runAlerts_;
    // Back to -1: alerts from calls outside a run launch at once.
    runAlerts_ = -1;
  }
  // Nothing is launched for a run that found no spam.
  if (found > 0) showSpamAlert(found);
}

void clsUtilityOutlook::acknowledgeCancel() {
  std::string ignored;
  ignore(ignored, [&] {
    // A missing watcher is thrown into ignore and dropped like any other failure.
    if (!cancelWatcher_) throw Trapped("no cancel watcher");
    // Acknowledges only a request that is pending; without one it only traces.
    if (need(need(cancelWatcher_->call("IsCancelRequested")).toBool())) {
      trace("CANCEL REQUESTED -- ACKNOWEDGING");
      (void)need(cancelWatcher_->call("AcknowledgeCancel"));
    } else {
      trace("NO CANCEL REQUESTED");
    }
  });
}

void clsUtilityOutlook::DestroyItemsForProcessing() {
  CallScope scope(*this);
  {
    std::lock_guard lock(queueMu_);
    // An item a running spamCheck is judging finishes its judgement; the identity check there then
    // finds the front changed and removes nothing.
    queue_.clear();
  }
  acknowledgeCancel();
}

// Only sets the flag; cleanseData checks it before each item, so the item being judged finishes
// first.
void clsUtilityOutlook::KillProcessing() { stop_ = true; }

void clsUtilityOutlook::letMessagesRun() {
  // Runs what is pending on the calling thread's event loop; on a thread without one this does
  // nothing.
  if (auto* loop = threadhost::EventLoop::current()) loop->runPending();
}

// ---------------------------------------------------------------- hand-over

void clsUtilityOutlook::DefineReportMessageValues(const Variant& objItem, const Variant& objSoapClient) {
  // The Define methods only store the references; nothing is called on them, so a wrong value
  // shows only when a later method uses it.
  trap("DefineReportMessageValues", [&] {
    mobjItem = objItem;
    mobjSoapClient = objSoapClient;
  });
}

void clsUtilityOutlook::DefineSingleItemGlobals(const Variant& objSoapClient, const Variant& objSpamFolder) {
  trap("DefineSingleItemGlobals", [&] {
    mobjSoapClient = objSoapClient;
    mobjSpamFolder = objSpamFolder;
  });
}

void clsUtilityOutlook::DefineValuesReportHam(const Variant& objItem, const Variant& objSoapClient) {
  trap("DefineValuesReportHAM", [&] {
    mobjItem = objItem;
    mobjSoapClient = objSoapClient;
  });
}

void clsUtilityOutlook::DefineCleanseSingleItemValues(const Variant& objItem, const Variant& objSpamFolder,
                                                      const Variant& objSoapClient) {
  trap("DefineCleanseSingleItemValues", [&] {
    mobjItem = objItem;
    mobjSpamFolder = objSpamFolder;
    mobjSoapClient = objSoapClient;
  });
}

void clsUtilityOutlook::DefineMultiProcessValues(const Variant& objSpamFolder, const Variant& objNamespace,
                                                 bool bolOnlyUnread, const Variant& objSoapClient) {
  trap("DefineMultiProcessValues", [&] {
    mobjSpamFolder = objSpamFolder;
    mobjNamespace = objNamespace;
    mbolOnlyProcessUnread = bolOnlyUnread;
    mobjSoapClient = objSoapClient;
  });
}

void clsUtilityOutlook::DefineCleanseNowValues(const Variant& objFolder, const Variant& objSpamFolder,
                                               const Variant& objNamespace, bool bolOnlyUnread,
                                               const Variant& frmStatus, const Variant& objSoapClient) {
  trap("DefineCleanseNowValues", [&] {
    mobjDefaultFolder = objFolder;
    mobjSpamFolder = objSpamFolder;
    mobjNamespace = objNamespace;
    mbolOnlyProcessUnread = bolOnlyUnread;
    mfrmStatus = frmStatus;
    mobjSoapClient = objSoapClient;
  });
}

// ---------------------------------------------------------------- fields

namespace {

// A safe wrapper over `item`, made by ProgID for this one read.
Variant safeItemOf(const Variant& item) {
  // A new wrapper is made for each read, so judging one message creates several.
  Variant safe(need(automation::createObject(mailstore::kSafeMailItemProgId)));
  put(safe, "Item", item);
  return safe;
}

}  // namespace

std::string clsUtilityOutlook::GetFromAddress(const Variant& objMsg) {
  std::string out;
  // On failure out stays empty, and judge then checks an empty sender against the lists.
  trap("GetFromAddress", [&] { out = text(callOn(safeItemOf(objMsg), "Fields", {mailstore::kTagSenderEmailAddress})); });
  return out;
}

std::string clsUtilityOutlook::GetHeaders(const Variant& objMsg) {
  std::string out;
  trap("getHeaders", [&] { out = text(callOn(safeItemOf(objMsg), "Fields", {mailstore::kTagTransportHeaders})); });
  return out;
}

std::string clsUtilityOutlook::GetBody(const Variant& objMsg) {
  std::string out;
  trap("GetBody", [&] {
    const Variant safe = safeItemOf(objMsg);
    // The HTML body is preferred; the plain body is read only when it is empty.
    out = text(get(safe, "HTMLBody"));
    if (out.empty()) out = text(get(safe, "Body"));
  });
  return out;
}

std::string clsUtilityOutlook::getToAddress(const Variant& objMsg) {
  std::string out;
  trap("getToAddress", [&] {
    const Variant recipients = get(safeItemOf(objMsg), "Recipients");
    // With no recipients the answer is empty; a failure part-way keeps the address of the last
    // recipient read.
    const std::int64_t n = countOf(get(recipients, "Count"));
    for (std::int64_t i = 1; i <= n; ++i) {
      const Variant r = callOn(recipients, "Item", {static_cast<std::int32_t>(i)});
      std::string address;
      // The tags are tried in this order and the first non-empty one wins; if all three are empty
      // the address is empty.
      for (std::int32_t tag : {mailstore::kTagSmtpAddress, mailstore::kTagRecipientAddress2, mailstore::kTagEmailAddress}) {
        address = text(callOn(r, "Fields", {tag}));
        if (!address.empty()) break;
      }
      out = address;  // the last recipient's address is the one reported
    }
  });
  return out;
}

// ---------------------------------------------------------------- lists

bool clsUtilityOutlook::isEmailAddressOnWhitelist(const std::string& strEmailAddress) {
  // The answer is false when the list cannot be read or the test throws.
  bool answer = false;
  CallScope scope(*this);
  trap("isEmailAddressOnWhiteList",
       [&] { answer = isOnSafeList(need(settings::getString(settings::WhiteList)), strEmailAddress); });
  return answer;
}

bool clsUtilityOutlook::isEmailAddressOnBlacklist(const std::string& strEmailAddress) {
  bool answer = false;
  CallScope scope(*this);
  trap("isEmailAddressOnBlackList",
       [&] { answer = isOnBlockedList(need(settings::getString(settings::BlackList)), strEmailAddress); });
  return answer;
}

bool clsUtilityOutlook::hasDomainBeenReportedBefore(const std::string& strBody) {
  bool answer = false;
  CallScope scope(*this);
  // True when any entry of DomainBlackList occurs in the body, as anyListEntryIn decides.
  trap("hasDomainBeenReportedBefore",
       [&] { answer = anyListEntryIn(need(settings::getString(settings::DomainBlackList)), strBody); });
  return answer;
}

// ---------------------------------------------------------------- verdict

clsUtilityOutlook::Verdict clsUtilityOutlook::judge(Variant& item, Mode mode, std::string& lastError,
                                                    const std::string& autoRead, const std::string& moveToSpam) {
  // Order of tests: a sender on the safe list ends the judgement as not spam; otherwise
  // SafeSendersOnly "True" makes the message spam without any lookup, then comes the blocked list,
  // then the service.
  Verdict v;
  std::string body, from;
  body = GetBody(item);
  // Batch mode lower-cases the body before its domains are parsed and before the reported-domain
  // test; single mode uses it as read.
  if (mode == Mode::kBatch) body = ascii::lower(body);
  from = GetFromAddress(item);
  if (!isEmailAddressOnWhitelist(from)) {
    bool safeSendersOnly = false;
    ignore(lastError, [&] { safeSendersOnly = need(settings::getString(settings::SafeSendersOnly)) == "True"; });
    if (safeSendersOnly) {
      v.spam = true;
    } else if (isEmailAddressOnBlacklist(from)) {
      v.spam = true;
      // Only the single-item path reports a blocked sender at once; both paths may report again
      // below when the body holds a reported domain.
      if (mode == Mode::kSingle) reportRepeatMessage(item);
    }
    if (!v.spam) {
      const std::string headers = GetHeaders(item);
      const std::string list = queryList(MessageParser::HeaderAddresses(headers), MessageParser::BodyDomains(body));
      // An empty query list means no service call, and the message stays not spam.
      if (!list.empty()) {
        trace("WHERE: " + list);
        // A failing service call leaves the verdict at not spam.
        ignore(lastError, [&] { v.spam = need(callOn(mobjSoapClient, "isItemSpam", {list}).toBool()); });
      }
    }
    if (v.spam) {
      if (hasDomainBeenReportedBefore(body)) reportRepeatMessage(item);
      // AutoRead must be exactly "True"; MoveToSpamFolder moves on anything but exactly "False",
      // so an empty or unreadable setting moves the message.
      if (autoRead == "True") ignore(lastError, [&] { put(item, "UnRead", false); });
      if (moveToSpam != "False") {
        ignore(lastError, [&] {
          // The moved message is a new item: every later step, and whoever
          // holds this item as mobjItem, must use the one Move returned.
          Variant moved = callOn(item, "Move", {mobjSpamFolder});
          if (isSet(moved)) {
            // mobjItem is switched only when it is the same object as the item judged.
            if (isSet(mobjItem) && mobjItem.asObject() == item.asObject()) mobjItem = moved;
            item = std::move(moved);
          }
        });
      }
      // Counted once per spam verdict, even when the move failed.
      ignore(lastError, [&] { (void)need(settings::incrementCounter(settings::SpamFound)); });
    }
  }
  return v;
}

void clsUtilityOutlook::cleanseSingleItem(const Variant& objItem) {
  CallScope scope(*this);
  std::string lastError;
  std::string autoRead, moveToSpam;
  // Settings are read afresh for each item.
  ignore(lastError, [&] { autoRead = need(settings::getString(settings::AutoRead)); });
  ignore(lastError, [&] { moveToSpam = need(settings::getString(settings::MoveToSpamFolder)); });
  ignore(lastError, [&] {
    // Other message classes return here and are not counted as processed.
    if (text(get(objItem, "MessageClass")) != kNote) return;
    // A copy, because judge may replace it with the moved item.
    Variant item = objItem;
    const Verdict v = judge(item, Mode::kSingle, lastError, autoRead, moveToSpam);
    if (v.spam) {
      bool alert = true;
      // Alerts are on unless the setting is exactly "False"; inside a spamCheck run this single
      // alert is added to the run's total.
      ignore(lastError, [&] { alert = need(settings::getString(settings::AlertNewSpamFound)) != "False"; });
      if (alert) showSpamAlert(1);
    }
    ignore(lastError, [&] { (void)need(settings::incrementCounter(settings::MessagesProcessed)); });
  });
}

void clsUtilityOutlook::showSpamAlert(std::int64_t count) {
  {
    std::lock_guard lock(queueMu_);
    if (runAlerts_ >= 0) {
      runAlerts_ += count;
      return;
    }
  }
  // Launched with the lock released; a launch failure goes to trap.
  trap("showSpamAlert", [&] {
    trace("Show spam alert");
    need(shell::processLauncher()->startProgram(suite::kSpamAlertProgram, {std::to_string(count)}));
  });
}

// ---------------------------------------------------------------- cleanse

void clsUtilityOutlook::multiProcess() {
  // AutoFolders holds entries separated by '~', each split on '^' with the folder ID in its second
  // field. Example: "A^id1~B^id2" gives two passes, on id1 then id2; an entry with one field, or
  // an ID that no longer resolves, is cleansed through inbox.
  CallScope scope(*this);
  std::string lastError;
  const bool window = isSet(mfrmStatus);
  if (window) ignore(lastError, [&] { setOn(mfrmStatus, "lblProcessingStatus", "Caption", "Checking for updates..."); });
  std::string folders;
  ignore(lastError, [&] { folders = need(settings::getString(settings::AutoFolders)); });
  auto inbox = [&] {
    ignore(lastError, [&] { mobjDefaultFolder = callOn(mobjNamespace, "GetDefaultFolder", {std::int32_t{6}}); });
  };
  if (!folders.empty()) {
    for (auto entry : ascii::split(folders, '~')) {
      const auto fields = ascii::split(entry, '^');
      // Cleared first, so a failed lookup does not leave the previous entry's folder in place.
      mobjDefaultFolder = Variant();
      if (fields.size() >= 2)
        ignore(lastError, [&] { mobjDefaultFolder = callOn(mobjNamespace, "GetFolderFromID", {std::string(fields[1])}); });
      // A folder deleted since it was chosen: its place is taken by the Inbox.
      if (!isSet(mobjDefaultFolder)) inbox();
      trace("CLEANSE DATA STARTED");
      cleanseData();
      trace("CLEANSE DATA DONE");
      mobjDefaultFolder = Variant();
    }
  } else {
    inbox();
    trace("CLEANSE DATA STARTED");
    cleanseData();
    mobjDefaultFolder = Variant();
    trace("CLEANSE DATA DONE");
  }
  // Close is enabled only at the end; the references are then dropped so the caller's objects are
  // no longer held.
  if (window) ignore(lastError, [&] { setOn(mfrmStatus, "cmdClose", "Enabled", true); });
  mobjDefaultFolder = mobjNamespace = mobjSpamFolder = Variant();
}

void clsUtilityOutlook::cleanseNow() {
  CallScope scope(*this);
  std::string lastError;
  // Unlike multiProcess, this does not test the window first; with none set, the writes fail and
  // are dropped.
  ignore(lastError, [&] { setOn(mfrmStatus, "lblProcessingStatus", "Caption", "Starting cleanse process..."); });
  // Lets the caption reach the window before the long walk.
  letMessagesRun();
  cleanseData();
  letMessagesRun();
  ignore(lastError, [&] { setOn(mfrmStatus, "cmdClose", "Enabled", true); });
  mobjDefaultFolder = mobjSpamFolder = mobjNamespace = Variant();
}

void clsUtilityOutlook::cleanseData() {
  CallScope scope(*this);
  std::string lastError;
  const bool window = isSet(mfrmStatus);
  auto refresh = [&] {
    if (window) ignore(lastError, [&] { (void)callOn(mfrmStatus, "Refresh"); });
    letMessagesRun();
  };
  std::string autoRead, moveToSpam;
  ignore(lastError, [&] { autoRead = need(settings::getString(settings::AutoRead)); });
  ignore(lastError, [&] { moveToSpam = need(settings::getString(settings::MoveToSpamFolder)); });

  Variant filtered;
  std::int64_t count = 0;
  std::vector<Variant> items;
  ignore(lastError, [&] {
    const Variant all = get(mobjDefaultFolder, "Items");
    // Only unread notes when mbolOnlyProcessUnread is set, otherwise every note.
    filtered = callOn(all, "Restrict",
                    {mbolOnlyProcessUnread ? "[MessageClass] = 'IPM.NOTE' AND [Unread]=True" : "[MessageClass] = 'IPM.NOTE'"});
    count = countOf(get(filtered, "Count"));
  });
  // The walk works on its own list: moving spam out of the folder must not
  // shift the items still to come.
  items.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  // A failing fetch is skipped, so items can be shorter than count while the captions still say
  // "of count".
  for (std::int64_t i = 1; i <= count; ++i)
    ignore(lastError, [&] { items.push_back(callOn(filtered, "Item", {static_cast<std::int32_t>(i)})); });
  const auto bar = [&] { return get(mfrmStatus, "prgBar"); };
  // The bar is 32-bit, so Max is clamped to INT32_MAX.
  const std::int32_t barMax = static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
  if (window) {
    ignore(lastError, [&] { put(bar(), "Max", barMax); });
    letMessagesRun();
  }

  std::int64_t n = 0, spamCount = 0;
  bool stopped = false;
  for (auto& item : items) {
    ++n;
    // n is already counted, so a stop before the third item leaves n = 3; with stopped set, the
    // final alert and captions are skipped.
    if (stop_) {
      trace("GOT KILL SIGNAL");
      stopped = true;
      break;
    }
    // Traces the latest ignored failure before every item, empty text included.
    trace("CLEANSING DATA ERROR: " + lastError);
    if (window) ignore(lastError, [&] {
        const Variant b = bar();
        // Value is advanced only while it differs from Max. Example: count 5 gives Value 1 through
        // 5 across the walk.
        if (countOf(get(b, "Max")) != countOf(get(b, "Value")))
          put(b, "Value", static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX)));
      });
    std::string messageClass;
    ignore(lastError, [&] { messageClass = text(get(item, "MessageClass")); });
    // Non-notes still count toward n and the final "Messages Processed" figure.
    if (messageClass != kNote) {
      refresh();
      continue;
    }
    if (window)
      ignore(lastError, [&] {
        setOn(mfrmStatus, "lblProcessingStatus", "Caption",
              "Processing message " + std::to_string(n) + " of " + std::to_string(count));
      });
    const Verdict v = judge(item, Mode::kBatch, lastError, autoRead, moveToSpam);
    if (v.spam) {
      ++spamCount;
      if (window) ignore(lastError, [&] { setOn(mfrmStatus, "lblMessagesFound", "Caption", "Messages found: " + std::to_string(spamCount)); });
    }
    ignore(lastError, [&] { (void)need(settings::incrementCounter(settings::MessagesProcessed)); });
    refresh();
  }

  // A stopped walk shows no alert and leaves the captions and the Close button's text as they
  // were.
  if (!stopped) {
    bool alert = true;
    ignore(lastError, [&] { alert = need(settings::getString(settings::AlertNewSpamFound)) != "False"; });
    if (spamCount > 0 && alert) showSpamAlert(spamCount);
    if (window) {
      ignore(lastError, [&] {
        // An empty folder shows a full bar at 1 of 1 instead of an empty one.
        if (n < 1) {
          const Variant b = bar();
          put(b, "Max", std::int32_t{1});
          put(b, "Value", std::int32_t{1});
          setOn(mfrmStatus, "lblProcessingStatus", "Caption", "No Emails Found for Cleansing.  Cleanse Done.");
        } else {
          setOn(mfrmStatus, "lblProcessingStatus", "Caption", "Done Processing: " + std::to_string(n) + " Messages Processed");
        }
      });
      ignore(lastError, [&] { setOn(mfrmStatus, "cmdClose", "Caption", "Close"); });
    }
  }
  // The items are released one by one, then the collection; the cancel is acknowledged whether or
  // not the walk stopped.
  for (auto& item : items) {
    trace("KILLING OBJECT");
    item = Variant();
  }
  items.clear();
  filtered = Variant();
  acknowledgeCancel();
}

// ---------------------------------------------------------------- reports

void clsUtilityOutlook::reportMessage() {
  CallScope scope(*this);
  trap("ReportMessage", [&] {
    // Non-notes are not reported and their domains are not recorded.
    if (text(get(mobjItem, "MessageClass")) != kNote) return;
    const std::string to = getToAddress(mobjItem);
    const std::string headers = GetHeaders(mobjItem);
    const std::string body = GetBody(mobjItem);
    // A failing read of MemberID ends the body here, so neither the report nor the domain record
    // happens.
    const std::string memberId = need(settings::getString(settings::MemberID));
    (void)callOn(mobjSoapClient, "reportSpamByMemberID", {to, reportText(headers, memberId, body)});
    // The body's domains go to DomainBlackList only after the report call has returned.
    addToDomainBlacklist(body);
  });
}

void clsUtilityOutlook::reportRepeatMessage(const Variant& objItem) {
  CallScope scope(*this);
  trap("ReportRepeatMessage", [&] {
    std::string headers, body, status;
    std::string memberSent(suite::kDefaultMemberId);
    // Non-notes send nothing, but with Debug on they still log empty headers and body.
    if (text(get(objItem, "MessageClass")) == kNote) {
      const std::string to = getToAddress(objItem);
      headers = GetHeaders(objItem);
      body = GetBody(objItem);
      const std::string memberId = need(settings::getString(settings::MemberID));
      if (!memberId.empty()) memberSent = memberId;
      status = text(callOn(mobjSoapClient, "reportSpamByMemberID", {to, reportText(headers, memberId, body)}));
    }
    // Debug is read here directly, not through tracing_.
    if (settings::getString(settings::Debug).valueOr("") == "True")
      // The identifier the report really carried, not a fixed one.
      writeLog(nowText() + "  - Outlook Report Status: " + status,
               "REPORT:" + headers + "\n[MEMBERID:" + memberSent + "]\n" + body);
  });
}

void clsUtilityOutlook::ReportHAM() {
  CallScope scope(*this);
  std::string lastError;
  ignore(lastError, [&] {
    if (text(get(mobjItem, "MessageClass")) != kNote) return;
    const std::string headers = GetHeaders(mobjItem);
    const std::string body = GetBody(mobjItem);
    const std::string list = queryList(MessageParser::HeaderAddresses(headers), MessageParser::BodyDomains(body));
    if (!list.empty()) {
      std::string memberId;
      ignore(lastError, [&] { memberId = need(settings::getString(settings::MemberID)); });
      // A member ID that could not be read is sent as empty text.
      ignore(lastError, [&] { (void)callOn(mobjSoapClient, "ReportHAM", {memberId, list}); });
    }
  });
  // mobjItem is released after every call, spam or not, note or not.
  mobjItem = Variant();
}

void clsUtilityOutlook::addToDomainBlacklist(const std::string& strMessage) {
  CallScope scope(*this);
  trap("addToDomainBlackList", [&] {
    // Example: domains ["ads.example.com", "x.io", last] record only "ADS.EXAMPLE.COM": "x.io" has
    // four characters and the last element is never read. The test i + 1 < size keeps an empty
    // list from wrapping the index.
    const auto domains = MessageParser::BodyDomains(strMessage);
    // The parser's last element is never used.
    for (std::size_t i = 0; i + 1 < domains.size(); ++i) {
      const std::string& domain = domains[i];
      if (!isRecordableDomain(domain)) {
        trace("SKIP: " + domain);
        continue;
      }
      // Entries are stored in upper case; a failing write ends the trap's body, so the later
      // domains of the same message are not recorded.
      const std::string upper = ascii::upper(domain);
      trace("DOMAIN:" + upper);
      // The engine's merge: only a whole equal entry counts as present.
      need(addListEntry(settings::DomainBlackList, upper, ListCase::kUpper));
    }
  });
}

}  // namespace ostrella::outlook
