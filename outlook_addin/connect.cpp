// Connect: connection, command bar, button actions, new-mail monitoring and
// teardown of the mail program's add-in.
#include "outlook_addin/connect.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QString>

#include "common/error_trap.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/suite.h"
#include "conn_check/cnet_connect.h"
#include "mail_store/safe_items.h"
#include "outlook_addin/button_faces.h"
#include "outlook_addin/mod_functions.h"
#include "outlook_util/classes.h"
#include "outlook_forms/frm_processing.h"
#include "outlook_util/gateway_object.h"
#include "platform/ascii.h"
#include "widgets/message_box.h"

namespace ostrella::outlook::addin {

namespace {

// Joined with a method or button tag to form the tag under which failures and messages are logged.
constexpr std::string_view kTagPrefix = "OstrellaForOutlook.Connect.";
constexpr std::string_view kBarName = "Ostrella";
constexpr std::string_view kMailClass = "IPM.Note";
constexpr std::int32_t kControlButton = 1;  // msoControlButton
constexpr std::int32_t kControlPopup = 10;  // msoControlPopup
constexpr std::int32_t kIconAndCaption = 3;  // msoButtonIconAndCaption
constexpr std::int32_t kBarTop = 1;          // msoBarTop
constexpr std::int32_t kFolderInbox = 6;     // olFolderInbox, also the type of a mail folder
// Shown when the connection checker answers that there is no connection; written to the log
// instead when the host has no windows.
constexpr std::string_view kNoConnection =
    "Ostrella is unable to detect your Internet connection and may not function properly.";

// Number of Connect objects constructed and not yet destroyed, read through liveObjects(); atomic
// because hosts may run on other threads.
std::atomic<int> gLiveObjects{0};

// Whether windows may be shown: the host runs a widgets application (the
// headless host runs a core application only).
bool haveWindows() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Accepts only an object variant holding a non-null reference, so callers also use it as the test
// of whether something is an object.
Result<ObjectRef> objectIn(const Variant& v) {
  if (v.type() != Variant::Type::kObject || !v.asObject())
    return makeError(Error::Code::kInvalidArgument, "Object variable not set");
  return v.asObject();
}

// A target that is not an object gives the "Object variable not set" error before any call is
// made.
Result<Variant> callOn(const Variant& target, std::string_view member, std::vector<Variant> args = {}) {
  auto o = objectIn(target);
  if (!o) return o.error();
  return (*o)->invoke(member, args);
}

// Wraps the reference in a Variant so both kinds of target go through the same checks.
Result<Variant> callOn(const ObjectRef& target, std::string_view member, std::vector<Variant> args = {}) {
  return callOn(Variant(target), member, std::move(args));
}

// A call whose answer must be an object ("Set x = ..."): nothing is an
// error, so the caller keeps what it had.
template <class Target>
Result<ObjectRef> objectCall(const Target& target, std::string_view member, std::vector<Variant> args = {}) {
  auto r = callOn(target, member, std::move(args));
  if (!r) return r.error();
  auto o = objectIn(*r);
  // A call that succeeds but answers with no object becomes kNotFound, so an `if (auto x =
  // objectCall(...))` leaves the old value in place.
  if (!o) return makeError(Error::Code::kNotFound, std::string(member) + " gave nothing");
  return *o;
}

template <class Target>
std::string textCall(const Target& target, std::string_view member, std::vector<Variant> args = {}) {
  auto r = callOn(target, member, std::move(args));
  if (!r) return {};
  return r->toString().valueOr("");
}

// Sets a property; a failure is skipped, as every statement of the set-up.
void setProperty(const ObjectRef& o, std::string_view member, Variant value) {
  // A null object is skipped, so set-up chains continue past a control that could not be made.
  if (o) (void)o->call(member, {std::move(value)});
}

void showMessage(const std::string& text) {
  if (!haveWindows()) {
    // No window can be shown by a host without one: the text goes to the log.
    writeLog(std::string(kTagPrefix) + "OnConnection", text);
    return;
  }
  MessageBox::show(nullptr, QMessageBox::NoIcon, QStringLiteral("OstrellaForOutlook"), QString::fromStdString(text),
                   QMessageBox::Ok);
}

// A setting that cannot be read gives "", so checks like != "False" treat it as an unset value.
std::string setting(const Setting& s) { return settings::getString(s).valueOr(""); }

}  // namespace

int Connect::liveObjects() { return gLiveObjects.load(); }

// Makes the event and helper methods and the properties callable by name; every lambda captures
// `this`, so they are valid only while this object lives.
Connect::Connect(ConnectOptions options) : options_(std::move(options)) {
  ++gLiveObjects;
  addMethod("OnConnection", 4, 4, [this](std::vector<Variant>& a) -> Result<Variant> {
    OnConnection(a[0], a[1], a[2], a[3]);
    return Variant();
  });
  addMethod("OnDisconnection", 2, 2, [this](std::vector<Variant>& a) -> Result<Variant> {
    OnDisconnection(a[0], a[1]);
    return Variant();
  });
  addMethod("OnAddInsUpdate", 1, 1, [this](std::vector<Variant>& a) -> Result<Variant> {
    OnAddInsUpdate(a[0]);
    return Variant();
  });
  addMethod("OnStartupComplete", 1, 1, [this](std::vector<Variant>& a) -> Result<Variant> {
    OnStartupComplete(a[0]);
    return Variant();
  });
  addMethod("OnBeginShutdown", 1, 1, [this](std::vector<Variant>& a) -> Result<Variant> {
    OnBeginShutdown(a[0]);
    return Variant();
  });
  addMethod("GetFromAddress", 1, 1,
            [this](std::vector<Variant>& a) -> Result<Variant> { return Variant(GetFromAddress(a[0])); });
  addProperty(
      "m_olOutlook", [this]() -> Result<Variant> { return m_olOutlook; },
      [this](const Variant& v) -> Status {
        m_olOutlook = v;
        return {};
      });
  addProperty(
      "CBBReport", [this]() -> Result<Variant> { return CBBReport; },
      [this](const Variant& v) -> Status {
        CBBReport = v;
        return {};
      });
  // Properties objNewItems1 to objNewItems6 map to slots 1 to 6; assigning one goes through
  // setNewItems, which also re-hooks ItemAdd.
  for (int slot = 1; slot <= 6; ++slot)
    addProperty(
        "objNewItems" + std::to_string(slot), [this, slot]() -> Result<Variant> { return newItems(slot); },
        [this, slot](const Variant& v) -> Status {
          setNewItems(slot, v);
          return {};
        });
}

// Events are disconnected first, so no handler can run against members the destructor is about to
// release.
Connect::~Connect() {
  // Events are unhooked before anything they use is gone.
  explorerClose_.disconnect();
  for (auto& b : buttons_) b.click.disconnect();
  for (auto& w : objNewItems_) w.itemAdd.disconnect();
  // Without an explorer's Close (a mail program without a window) the
  // processors are still running: they are stopped as at teardown, since
  // ending a host waits for its call, and a start-up check of a large
  // folder would hold the mail program's exit until it is through.
  stopProcessors(false);
  --gLiveObjects;
}

// ---- Connection ----------------------------------------------------------

void Connect::OnConnection(const Variant& Application, const Variant&, const Variant&, const Variant&) {
  // Step 1: the application and what hangs off it.
  m_olOutlook = Application;
  // Cleared so a connection after an earlier teardown counts as live again.
  tornDown_ = false;
  if (auto ns = objectCall(m_olOutlook, "GetNamespace", {"MAPI"})) m_olNamespace = Variant(*ns);
  if (auto e = objectCall(m_olOutlook, "Explorers")) m_olExplorers = Variant(*e);
  if (auto i = objectCall(m_olOutlook, "Inspectors")) m_olInspectors = Variant(*i);
  if (auto e = objectCall(m_olOutlook, "ActiveExplorer")) {
    m_olExplorer = Variant(*e);
    // The handler holds only a weak reference: it does not keep Connect alive, and after Connect
    // is gone a Close is ignored.
    std::weak_ptr<Connect> weak = weak_from_this();
    if (auto c = automation::advise(*e, "Close", [weak](std::vector<Variant>&) {
          if (auto self = weak.lock()) self->teardown();
        }))
      explorerClose_ = std::move(*c);
  }

  // The order matters: controls need the bar from step 2, the shortcut and the processors use the
  // Spam folder from step 3, and step 9 takes the client made in step 8.
  buildCommandBar();           // step 2
  findSpamFolder();            // step 3
  addSpamShortcut();           // step 4
  addControls();               // step 5
  addStatisticsButton();       // step 6
  offerSafeListImport();       // step 7
  checkConnection();           // step 8
  startSingleItemProcessor();  // step 9
  // Step 10.
  if (setting(settings::AutoCheck) != "False") {
    monitorNewMail();
    runStartUpProcessor();
  }
}

// Deletes every bar already carrying the add-in's name, then adds a fresh one, so repeated
// connections never leave two bars.
void Connect::buildCommandBar() {
  auto bars = objectCall(m_olExplorer, "CommandBars");
  if (!bars) return;
  // From the last to the first, so a deletion never moves a bar not yet seen.
  const auto count = callOn(*bars, "Count");
  // An unreadable count gives 0 and the loop does not run.
  for (std::int32_t i = count ? count->toInt32().valueOr(0) : 0; i >= 1; --i) {
    auto bar = objectCall(*bars, "Item", {i});
    if (bar && textCall(*bar, "Name") == kBarName) (void)(*bar)->call("Delete");
  }
  auto bar = objectCall(*bars, "Add", {std::string(kBarName)});
  if (!bar) return;
  m_cbMain = *bar;
  setProperty(m_cbMain, "Visible", true);
  setProperty(m_cbMain, "Position", kBarTop);
}

void Connect::findSpamFolder() {
  // The Spam folder is looked for among the Inbox's siblings, the folders of the Inbox's parent.
  auto inbox = objectCall(m_olNamespace, "GetDefaultFolder", {kFolderInbox});
  std::optional<ObjectRef> top;
  if (inbox) {
    if (auto p = objectCall(*inbox, "Parent")) top = *p;
  }
  if (top) {
    if (auto folders = objectCall(*top, "Folders")) {
      const auto count = callOn(*folders, "Count");
      for (std::int32_t i = 1, n = count ? count->toInt32().valueOr(0) : 0; i <= n; ++i) {
        auto f = objectCall(*folders, "Item", {i});
        if (f && textCall(*f, "Name") == "Spam") {
          m_olSpamFolder = Variant(*f);
          break;
        }
      }
      if (m_olSpamFolder.isEmpty()) {
        // Made as a mail folder when no sibling is named "Spam"; if that fails too, the folder
        // stays empty.
        if (auto added = objectCall(*folders, "Add", {"Spam", kFolderInbox})) m_olSpamFolder = Variant(*added);
      }
    }
  }
  // A configured Spam folder wins; an unknown identifier keeps the one above.
  const std::string configured = setting(settings::SpamFolder);
  if (configured.empty()) return;
  // Only the second '^'-separated part is used, as the folder identifier; "Name^ID" gives "ID",
  // and text with no '^' is ignored.
  const auto parts = ascii::split(configured, '^');
  if (parts.size() < 2) return;
  if (auto f = objectCall(m_olNamespace, "GetFolderFromID", {std::string(parts[1])})) m_olSpamFolder = Variant(*f);
}

// Walks pane, contents, first group and shortcuts, stopping silently at the first link missing; an
// existing "Spam" shortcut is reused, so only a new one gets its icon set.
void Connect::addSpamShortcut() {
  auto panes = objectCall(m_olExplorer, "Panes");
  if (!panes) return;
  auto pane = objectCall(*panes, "Item", {"OutlookBar"});
  if (!pane) return;
  m_olBarPane = *pane;
  auto contents = objectCall(m_olBarPane, "Contents");
  if (!contents) return;
  auto groups = objectCall(*contents, "Groups");
  if (!groups) return;
  auto group = objectCall(*groups, "Item", {std::int32_t{1}});
  if (!group) return;
  m_olBarGroup = *group;
  auto shortcuts = objectCall(m_olBarGroup, "Shortcuts");
  if (!shortcuts) return;
  m_olBarShortcuts = *shortcuts;
  const auto count = callOn(m_olBarShortcuts, "Count");
  for (std::int32_t i = 1, n = count ? count->toInt32().valueOr(0) : 0; i <= n; ++i) {
    auto s = objectCall(m_olBarShortcuts, "Item", {i});
    if (s && textCall(*s, "Name") == "Spam") {
      m_olSpamShortcut = *s;
      return;
    }
  }
  auto added = objectCall(m_olBarShortcuts, "Add", {m_olSpamFolder, "Spam"});
  if (!added) return;
  m_olSpamShortcut = *added;
  // The folder given in the options wins; otherwise the folder the library was loaded from.
  const auto folder = options_.addinFolder.empty() ? addinFolder() : options_.addinFolder;
  setProperty(m_olSpamShortcut, "SetIcon", (folder / kShortcutIconFile).string());
}

// With `search` set, a control already carrying the tag is reused; otherwise a new control is
// always appended. A null container gives null.
ObjectRef Connect::findOrAddControl(const ObjectRef& where, std::int32_t type, std::string_view tag, bool search) {
  if (!where) return nullptr;
  if (search) {
    // FindControl(Type, Id, Tag): only the tag is given.
    if (auto found = objectCall(where, "FindControl", {Variant(), Variant(), std::string(tag)})) return *found;
  }
  auto controls = objectCall(where, "Controls");
  if (!controls) return nullptr;
  // Add(Type, Id, Parameter, Before, Temporary): appended, not temporary.
  auto added = objectCall(*controls, "Add", {type, Variant(), Variant(), Variant(), false});
  return added ? *added : nullptr;
}

void Connect::setFace(const ObjectRef& control, std::string_view face, std::string_view debugPrefix) {
  if (!control) return;
  // FaceId 0 clears any built-in face before the picture is set.
  setProperty(control, "FaceId", std::int32_t{0});
  // The face goes straight onto the button: going through the clipboard
  // would throw away whatever the user had copied there.
  const std::string_view bytes = buttonFace(face);
  std::string error;
  if (bytes.empty()) {
    error = "Resource with identifier '" + std::string(face) + "' not found";
  } else {
    debugTrace("GOT ICON");
    auto r = control->call("Picture", {Variant(std::string(bytes))});
    if (!r) error = r.error().message;
  }
  // Traced on success too: the error is then "", leaving only the prefix.
  debugTrace(std::string(debugPrefix) + error);
}

// The old connection is dropped first, so calling this again never hooks a button twice; a null
// control leaves the slot unhooked.
void Connect::hookClick(ButtonId id, ObjectRef control) {
  buttons_[id].control = control;
  buttons_[id].click.disconnect();
  if (!control) return;
  std::weak_ptr<Connect> weak = weak_from_this();
  if (auto c = automation::advise(control, "Click", [weak, id](std::vector<Variant>&) {
        // CancelDefault (args[1]) is left as it came.
        if (auto self = weak.lock()) self->clicked(id);
      }))
    buttons_[id].click = std::move(*c);
}

void Connect::addControls() {
  if (!m_cbMain) return;
  struct BarButton {
    ButtonId id;
    std::string_view caption, tag, tooltip, face, debugPrefix;
    bool full;  // enabled, not a group start, visible (else only enabled)
  };
  // The report and unblock buttons are fully set up; the configuration button is only enabled.
  static constexpr BarButton kBarButtons[] = {
      {kReport, "Add to Blocked", "Ostrella Report", "Block and Report Message", "OSTRELLA", "OSTRELLA:", true},
      {kUnblock, "Add to SafeList", "Ostrella Unblock", "Add Sender to SafeList", "SAFELIST", "SAFE:", true},
      {kOstrella, "Outlook Configuration", "Ostrella Home", "", "CONFIGURE", "CONFIG:", false},
  };
  for (const auto& b : kBarButtons) {
    ObjectRef c = findOrAddControl(m_cbMain, kControlButton, b.tag, true);
    if (c) {
      setProperty(c, "Caption", b.caption);
      setProperty(c, "Tag", b.tag);
      if (!b.tooltip.empty()) setProperty(c, "TooltipText", b.tooltip);
      setProperty(c, "Style", kIconAndCaption);
      setFace(c, b.face, b.debugPrefix);
      setProperty(c, "Enabled", true);
      if (b.full) {
        setProperty(c, "BeginGroup", false);
        setProperty(c, "Visible", true);
      }
    }
    hookClick(b.id, c);
    // CBBReport mirrors the report button for the automation property, and is empty when that
    // control could not be made.
    if (b.id == kReport) CBBReport = c ? Variant(c) : Variant();
  }

  // The popup is reused by its tag; its entries are added without searching.
  m_cbpConfigure = findOrAddControl(m_cbMain, kControlPopup, "Ostrella Config", true);
  if (!m_cbpConfigure) return;
  setProperty(m_cbpConfigure, "Caption", "Configure");
  setProperty(m_cbpConfigure, "Tag", "Ostrella Config");
  setProperty(m_cbpConfigure, "Enabled", true);

  // Only the caption depends on the edition; the tag stays "Ostrella Support" either way.
  const std::string support =
      setting(settings::Custom) == suite::kEditionBRWL ? "Brightwall Support" : "Ostrella Support";
  struct Entry {
    ButtonId id;
    std::string caption, tag;
  };
  const Entry entries[] = {
      {kUpdate, "Clean Mailbox Now", "Clean Mailbox Now"},
      {kStats, "Advanced Spam Reports", "Advanced Spam Reports"},
      {kSupport, support, "Ostrella Support"},
      {kOptions, "Outlook Configuration", "Outlook Configuration"},
  };
  for (const auto& e : entries) {
    ObjectRef c = findOrAddControl(m_cbpConfigure, kControlButton, e.tag, false);
    if (c) {
      setProperty(c, "Caption", e.caption);
      setProperty(c, "Tag", e.tag);
      setProperty(c, "Style", kIconAndCaption);
      setProperty(c, "FaceId", std::int32_t{0});
    }
    hookClick(e.id, c);
  }
}

void Connect::addStatisticsButton() {
  // Only "0" hides the button; an unset or unreadable setting shows it.
  if (!m_cbMain || setting(settings::ShowStats) == "0") return;
  ObjectRef c = findOrAddControl(m_cbMain, kControlButton, "Ostrella Stats", false);
  if (c) {
    // The clock and the group separator come from the options when given, else from the system,
    // and feed the caption that CycleMessage builds.
    const Clock& clock = options_.clock ? *options_.clock : systemClock();
    const std::string separator = options_.groupSeparator ? *options_.groupSeparator : localeGroupSeparator();
    setProperty(c, "Caption", CycleMessage(clock, separator));
    setProperty(c, "Tag", "Ostrella Stats");
    setProperty(c, "TooltipText", "Ostrella Statistics");
    setProperty(c, "Style", kIconAndCaption);
    setFace(c, "REPORTS", "STATS:");
    setProperty(c, "Enabled", true);
    setProperty(c, "BeginGroup", false);
    setProperty(c, "Visible", true);
  }
  // Called even when no control was made, so the kCurrentStats slot is cleared rather than left on
  // an older control.
  hookClick(kCurrentStats, c);
}

void Connect::offerSafeListImport() {
  // A non-empty value means the offer was already made; "1" is saved just after making it.
  if (!setting(settings::ImportOutlookSafeList).empty()) return;
  if (!haveWindows()) {
    // The offer waits for the first start with a window: it is made once,
    // and a host without windows cannot make it.
    debugTrace("SAFE LIST IMPORT LEFT FOR A START WITH WINDOWS");
    return;
  }
  if (options_.registerOptions) {
    // A registerOptions hook in the options replaces the form; a missing application is passed on
    // as null.
    options_.registerOptions(objectIn(m_olOutlook).valueOr(nullptr));
  } else {
    (void)forms::showRegisterOptions(objectIn(m_olOutlook).valueOr(nullptr), true);
  }
  (void)settings::saveString(settings::ImportOutlookSafeList, "1");
}

void Connect::checkConnection() {
  // A checker or its answer that fails counts as connected: only a clear false shows the message.
  auto checker = options_.makeNetConnect ? options_.makeNetConnect() : automation::createObject(suite::kNetConnectProgId);
  // A checker that cannot answer is no proof of a missing connection: the
  // client is made, and its calls tell.
  bool connected = true;
  if (checker) {
    if (auto c = (*checker)->call("Connected")) connected = c->toBool().valueOr(true);
  }
  if (!connected) {
    showMessage(std::string(kNoConnection));
    // With no connection no client is made; later hand-overs then pass an empty variant.
    m_oSoapClient = Variant();
    return;
  }
  auto client = options_.makeSoapClient ? options_.makeSoapClient() : makeGatewayClientObject();
  if (client) {
    m_oSoapClient = Variant(*client);
  } else {
    // The add-in keeps running without a client; only the trace records why none was made.
    debugTrace("SOAP CLIENT NOT MADE: " + client.error().message);
  }
}

void Connect::startSingleItemProcessor() {
  // The processor is made on its own host; InitCancelObject gives it the host's cancel event,
  // which stopProcessors later sets.
  m_oAsyncObjectSingleItemCleanser = std::make_shared<threadhost::ThreadHost>();
  auto& host = *m_oAsyncObjectSingleItemCleanser;
  (void)host.createObject(suite::kUtilityOutlookProgId);
  m_oSingleItemProcessor = host.syncObject();
  (void)m_oSingleItemProcessor->call("InitCancelObject", {host.cancelEvent()});
  // Both by reference: what the processor leaves in them is taken back.
  std::vector<Variant> args{m_oSoapClient, m_olSpamFolder};
  // The two arguments are copied back only when DefineSingleItemGlobals succeeds; on failure the
  // values held before stay.
  if (m_oSingleItemProcessor->invoke("DefineSingleItemGlobals", args)) {
    m_oSoapClient = args[0];
    m_olSpamFolder = args[1];
  }
  (void)m_oSingleItemProcessor->call("InitializeItemProcessing");
}

// ---- New-mail monitoring -------------------------------------------------

void Connect::setNewItems(int slot, Variant items) {
  // at() checks the slot, so a number outside the array throws instead of writing past it.
  auto& w = objNewItems_.at(slot - 1);
  // Unhooked before the collection is replaced, so the old collection's new items no longer reach
  // itemAdded.
  w.itemAdd.disconnect();
  w.items = std::move(items);
  auto o = objectIn(w.items);
  // A non-object, such as the empty variant teardown stores, leaves the slot empty and unhooked.
  if (!o) return;
  std::weak_ptr<Connect> weak = weak_from_this();
  if (auto c = automation::advise(*o, "ItemAdd", [weak](std::vector<Variant>& args) {
        if (auto self = weak.lock()) self->itemAdded(args);
      }))
    w.itemAdd = std::move(*c);
}

void Connect::monitorNewMail() {
  if (setting(settings::AutoCheck) == "False") return;
  const auto mapi = objectCall(m_olOutlook, "GetNamespace", {"MAPI"});
  const std::string folders = setting(settings::AutoFolders);
  if (!folders.empty()) {
    // Entries are '~'-separated, each using its second '^' part as the folder ID; entry i fills
    // slot i + 1, so "A^id1~B^id2" fills slots 1 and 2, and entries past the last slot are
    // ignored.
    const auto entries = ascii::split(folders, '~');
    for (std::size_t i = 0; i < entries.size() && i < objNewItems_.size(); ++i) {
      const auto parts = ascii::split(entries[i], '^');
      // An entry without an ID, or a missing namespace, leaves its slot as it was.
      if (parts.size() < 2 || !mapi) continue;
      auto folder = objectCall(*mapi, "GetFolderFromID", {std::string(parts[1])});
      if (!folder) continue;
      if (auto items = objectCall(*folder, "Items")) setNewItems(static_cast<int>(i) + 1, Variant(*items));
    }
  } else if (mapi) {
    if (auto inbox = objectCall(*mapi, "GetDefaultFolder", {kFolderInbox}))
      if (auto items = objectCall(*inbox, "Items")) setNewItems(1, Variant(*items));
  }
  // The first folder could not be opened (deleted since): the Inbox then.
  if (newItems(1).isEmpty()) {
    if (auto inbox = objectCall(m_olNamespace, "GetDefaultFolder", {kFolderInbox}))
      if (auto items = objectCall(*inbox, "Items")) setNewItems(1, Variant(*items));
  }
}

// The event's first argument is the new item; it is queued on the single-item processor, and with
// no processor it is dropped.
void Connect::itemAdded(std::vector<Variant>& args) {
  if (!m_oSingleItemProcessor || args.empty()) return;
  std::vector<Variant> item{args[0]};
  // A failed hand-over is ignored: the item is then not examined here.
  (void)m_oSingleItemProcessor->invoke("AddItemForProcessing", item);
}

void Connect::runStartUpProcessor() {
  m_oAsyncObjectProcessor = std::make_shared<threadhost::ThreadHost>();
  auto& host = *m_oAsyncObjectProcessor;
  // The cancel and finish handlers only trace; nothing waits on them.
  host.onCancel([](const std::string&) { debugTrace("GOT CANCEL EVENT !!!"); });
  host.onFinish([](const std::string&) { debugTrace("GOT FINISH EVENT !!!"); });
  (void)host.createObject(suite::kUtilityOutlookProgId);
  m_oStartUpProcessor = host.syncObject();
  (void)m_oStartUpProcessor->call("InitCancelObject", {host.cancelEvent()});
  // Passed by reference: the Spam folder (0) and the client (3) are taken back when
  // DefineMultiProcessValues succeeds.
  std::vector<Variant> args{m_olSpamFolder, m_olNamespace, true, m_oSoapClient};
  if (m_oStartUpProcessor->invoke("DefineMultiProcessValues", args)) {
    m_olSpamFolder = args[0];
    m_oSoapClient = args[3];
  }
  (void)host.asyncObject()->call("Begin_multiProcess");
}

// ---- Teardown ------------------------------------------------------------

void Connect::stopProcessors(bool teardown) {
  // Traces only at teardown or when a processor exists, so the destructor after a teardown writes
  // nothing.
  if (teardown || m_oAsyncObjectSingleItemCleanser) debugTrace("DESTROYING SINGLE ITEM PROCESSOR");
  if (m_oAsyncObjectSingleItemCleanser) {
    // The cancel flag is set before the processor's own stop call, and the host is shut down last.
    m_oAsyncObjectSingleItemCleanser->setCancelRequested(true);
    if (m_oSingleItemProcessor) (void)m_oSingleItemProcessor->call("DestroyItemsForProcessing");
    m_oAsyncObjectSingleItemCleanser->shutDown(true);
  }
  m_oAsyncObjectSingleItemCleanser.reset();
  m_oSingleItemProcessor.reset();

  // Read before anything is reset, since the last trace depends on whether a processor was
  // running.
  const bool startUp = static_cast<bool>(m_oAsyncObjectProcessor);
  if (teardown || startUp) debugTrace("CANCELING START UP PROCESSOR");
  if (startUp) {
    m_oAsyncObjectProcessor->setCancelRequested(true);
    if (m_oStartUpProcessor) (void)m_oStartUpProcessor->call("KillProcessing");
    m_oAsyncObjectProcessor->shutDown(true);
  }
  m_oStartUpProcessor.reset();
  m_oAsyncObjectProcessor.reset();
  if (teardown || startUp) debugTrace("START UP PROCESSOR CLOSED");
}

void Connect::teardown() {
  // Kept alive while its own members go (the Close handler holds only a
  // weak reference).
  auto self = shared_from_this();
  stopProcessors(true);

  // New-mail slots are unhooked and emptied before the objects their handlers use are released.
  for (auto& w : objNewItems_) {
    w.itemAdd.disconnect();
    w.items = Variant();
  }

  if (m_oAsyncObject) {
    m_oAsyncObject->setCancelRequested(true);
    m_oAsyncObject->shutDown(false);
  }
  m_oAsyncObject.reset();
  // Clearing retired_ drops the one-shot hosts kept aside by newOneShotHost.
  asyncDone_.reset();
  // Hosts dropped earlier end with their calls.
  retired_.clear();

  m_olSpamShortcut.reset();
  m_olBarShortcuts.reset();
  m_olBarGroup.reset();
  m_olBarPane.reset();
  for (auto& b : buttons_) {
    b.click.disconnect();
    b.control.reset();
  }
  CBBReport = Variant();
  m_cbpConfigure.reset();
  // The bar is deleted from the host, not only released, so it does not stay after teardown.
  if (m_cbMain) (void)m_cbMain->call("Delete");
  m_cbMain.reset();
  m_olSpamFolder = Variant();
  m_olSelection = m_olItem = m_olInbox = m_olCleanseFolder = Variant();
  m_olNamespace = Variant();
  m_olInspectors = Variant();
  explorerClose_.disconnect();
  m_olExplorer = Variant();
  m_oSoapClient = Variant();
  // Set last, after every reference has been released.
  tornDown_ = true;
}

// Disconnection and the start of shutdown only drop the application; the explorer's Close or the
// destructor stops the processors.
void Connect::OnDisconnection(const Variant&, const Variant&) { m_olOutlook = Variant(); }
void Connect::OnAddInsUpdate(const Variant&) {}
void Connect::OnStartupComplete(const Variant&) {}
void Connect::OnBeginShutdown(const Variant&) { m_olOutlook = Variant(); }

// ---- Fields --------------------------------------------------------------

std::string Connect::GetFromAddress(const Variant& objMsg) {
  // The address is set only by the last statement, so it stays "" unless every step before it gets
  // through.
  std::string address;
  trapWithTag(kTagPrefix, "GetFromAddress", [&] {
    auto safe = need(automation::createObject(mailstore::kSafeMailItemProgId));
    need(safe->call("Item", {objMsg}));
    address = need(need(safe->call("Fields", {mailstore::kTagSenderEmailAddress})).toString());
  });
  return address;
}

// ---- Button actions ------------------------------------------------------

void Connect::clicked(ButtonId id) {
  // The click may tear nothing down, but keep the object for its length.
  auto self = shared_from_this();
  switch (id) {
    case kReport: CBBReport_Click(); break;
    case kUnblock: CBBUnblock_Click(); break;
    case kOstrella: CBBOstrella_Click("CBBOstrella"); break;
    case kOptions: CBBOstrella_Click("CBBOPtions"); break;
    case kUpdate: CBBUpdate_Click(); break;
    case kStats: openPage("CBBStats", "Begin_showStats"); break;
    case kCurrentStats: openPage("CBBCurrentStats", "Begin_showStats"); break;
    case kSupport: openPage("CBBSupport", "Begin_showHelp"); break;
    case kButtons: break;
  }
}

// Keeps at most one current one-shot host; each click that needs one calls this first.
void Connect::newOneShotHost() {
  // The previous host is dropped without waiting for its call: it is kept
  // aside until that call is done, since ending a host waits for it.
  if (m_oAsyncObject) retired_.push_back({std::move(m_oAsyncObject), std::move(asyncDone_)});
  // Retired hosts whose done flag is set, or that have none, are dropped; a host still in its call
  // stays in the list.
  std::erase_if(retired_, [](const OneShot& o) { return !o.done || o.done->load(); });
  m_oAsyncObject = std::make_shared<threadhost::ThreadHost>();
  asyncDone_ = std::make_shared<std::atomic<bool>>(false);
  auto done = asyncDone_;
  // Either a finish or a cancel marks the host done, so a cancelled call also lets it be dropped.
  m_oAsyncObject->onFinish([done](const std::string&) { done->store(true); });
  m_oAsyncObject->onCancel([done](const std::string&) { done->store(true); });
}

// Returns the new host's synchronous object; callers start the work on m_oAsyncObject, which is
// this same host.
Variant Connect::hostedUtilityOutlook() {
  newOneShotHost();
  (void)m_oAsyncObject->createObject(suite::kUtilityOutlookProgId);
  return Variant(m_oAsyncObject->syncObject());
}

// For each selected mail item: move it to Spam, block its sender, count it, and hand the report to
// a new one-shot host.
void Connect::CBBReport_Click() {
  int reported = 0;
  if (auto explorer = objectCall(m_olOutlook, "ActiveExplorer"))
    if (auto sel = objectCall(*explorer, "Selection")) m_olSelection = Variant(*sel);
  const auto count = callOn(m_olSelection, "Count");
  for (std::int32_t i = 1, n = count ? count->toInt32().valueOr(0) : 0; i <= n; ++i) {
    auto item = objectCall(m_olSelection, "Item", {i});
    if (!item) continue;
    m_olItem = Variant(*item);
    // Only items whose class is exactly the mail class are handled; any other item is skipped.
    if (textCall(m_olItem, "MessageClass") != kMailClass) continue;
    // The item Move returns is the message from now on: the reference held
    // before the move names nothing any more, so reading its sender or
    // reporting it would fail.
    if (auto moved = objectCall(m_olItem, "Move", {m_olSpamFolder})) m_olItem = Variant(*moved);
    // The sender is read only after the move, from the item the move returned.
    addToBlackList(GetFromAddress(m_olItem));
    (void)settings::incrementCounter(settings::SpamReported);
    ++reported;
    // Every item gets its own host; the one before goes to retired_ until its call ends.
    auto processor = hostedUtilityOutlook();
    std::vector<Variant> args{m_olItem, m_oSoapClient};
    if (auto o = objectIn(processor); o && (*o)->invoke("DefineReportMessageValues", args)) {
      m_olItem = args[0];
      m_oSoapClient = args[1];
    }
    (void)m_oAsyncObject->asyncObject()->call("Begin_reportMessage");
  }
  // One notice per click, only when at least one item was reported and HideReportMessage is not
  // "True".
  if (reported > 0 && setting(settings::HideReportMessage) != "True") {
    if (haveWindows()) forms::showSpamReported();
  }
}

// For each selected mail item: move it back to the Inbox unless it is already there, add its
// sender to the safe list, and report it on a new host.
void Connect::CBBUnblock_Click() {
  if (auto inbox = objectCall(m_olNamespace, "GetDefaultFolder", {kFolderInbox})) m_olInbox = Variant(*inbox);
  if (auto explorer = objectCall(m_olOutlook, "ActiveExplorer"))
    if (auto sel = objectCall(*explorer, "Selection")) m_olSelection = Variant(*sel);
  const auto count = callOn(m_olSelection, "Count");
  for (std::int32_t i = 1, n = count ? count->toInt32().valueOr(0) : 0; i <= n; ++i) {
    auto item = objectCall(m_olSelection, "Item", {i});
    if (!item) continue;
    m_olItem = Variant(*item);
    if (textCall(m_olItem, "MessageClass") != kMailClass) continue;
    const auto inboxId = callOn(m_olInbox, "EntryID");
    const auto parent = objectCall(m_olItem, "Parent");
    const auto parentId = parent ? callOn(*parent, "EntryID") : Result<Variant>(parent.error());
    // Moved only when both IDs could be read and differ; when either cannot be read, the item
    // stays where it is.
    if (inboxId && parentId && !(*inboxId == *parentId)) {
      // As for a report: the moved item is the message from now on.
      if (auto moved = objectCall(m_olItem, "Move", {m_olInbox})) m_olItem = Variant(*moved);
    }
    addToWhiteList(GetFromAddress(m_olItem));
    auto processor = hostedUtilityOutlook();
    std::vector<Variant> args{m_olItem, m_oSoapClient};
    if (auto o = objectIn(processor); o && (*o)->invoke("DefineValuesReportHam", args)) {
      m_olItem = args[0];
      m_oSoapClient = args[1];
    }
    (void)m_oAsyncObject->asyncObject()->call("Begin_ReportHAM");
  }
}

// Serves two buttons; the tag tells in the log which one failed.
void Connect::CBBOstrella_Click(std::string_view tag) {
  trapWithTag(kTagPrefix, tag, [&] {
    if (!haveWindows()) throw Trapped("No window can be shown without a window system.");
    forms::showConfig(need(objectIn(m_olOutlook)));
  });
}

void Connect::CBBUpdate_Click() {
  trapWithTag(kTagPrefix, "CBBUpdate", [&] {
    if (!haveWindows()) throw Trapped("No window can be shown without a window system.");
    // A cleanseOptions hook in the options replaces the dialog; a choice not to continue ends the
    // action quietly.
    const forms::CleanseChoice choice = options_.cleanseOptions ? options_.cleanseOptions() : forms::askCleanseOptions();
    if (!choice.mbolContinueCleanse) return;
    const bool onlyUnread = choice.mbolOnlyUnread;
    const ObjectRef ns = need(objectCall(m_olOutlook, "GetNamespace", {"MAPI"}));
    auto picked = need(callOn(ns, "PickFolder"));
    // A cancelled picker answers with no object, and nothing is started.
    if (!objectIn(picked)) return;  // the picker was cancelled
    m_olCleanseFolder = picked;
    newOneShotHost();
    auto host = m_oAsyncObject;
    need(host->createObject(suite::kUtilityOutlookProgId));
    auto processor = host->syncObject();
    need(processor->call("InitCancelObject", {host->cancelEvent()}));
    forms::ProcessingWindow* window = forms::newProcessingWindow();
    // Passed by reference: the cleanse folder (0), the Spam folder (1) and the client (5) are
    // taken back after the call.
    std::vector<Variant> args{m_olCleanseFolder, m_olSpamFolder, Variant(ns), onlyUnread,
                              Variant(forms::processingObject(window)), m_oSoapClient};
    need(processor->invoke("DefineCleanseNowValues", args));
    m_olCleanseFolder = args[0];
    m_olSpamFolder = args[1];
    m_oSoapClient = args[5];
    need(host->asyncObject()->call("Begin_cleanseNow"));
    // The window is given the host it reports on before it is shown.
    forms::setProcessingHost(window, host);
    window->show();
  });
}

// Starts the page on a new one-shot host; any failing step is logged under `tag`.
void Connect::openPage(std::string_view tag, std::string_view beginCall) {
  trapWithTag(kTagPrefix, tag, [&] {
    newOneShotHost();
    need(m_oAsyncObject->createObject(suite::kOutlookUtilityProgId));
    need(m_oAsyncObject->asyncObject()->call(beginCall));
  });
}

// ---- Class table ---------------------------------------------------------

void registerOutlookAddinClasses() {
  registerOutlookUtilClasses();
  netcheck::registerConnectionCheckerClasses();
  // The factory owns each Connect through make_shared, which the weak_from_this and
  // shared_from_this calls in Connect need.
  automation::registerClass(kConnectProgId, kConnectClsid,
                            []() -> Result<ObjectRef> { return ObjectRef(std::make_shared<Connect>()); });
}

// Removes only the Connect class; the classes registered with it stay.
void unregisterOutlookAddinClasses() { automation::unregisterClass(kConnectProgId); }

}  // namespace ostrella::outlook::addin
