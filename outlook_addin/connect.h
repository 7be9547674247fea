// Connect: the mail program's add-in. At connection it builds the "Ostrella"
// command bar in the active explorer, makes sure a Spam folder exists and
// has a shortcut on the folder bar, offers the one-time safe-list import,
// checks the Internet connection and makes the reporting-service client,
// starts the hosted single-item processor and, with automatic checking on,
// watches new mail and runs the start-up processor. The buttons block and
// report, safe-list, configure, cleanse and open the service's pages. When
// the explorer it started in closes, all of it is torn down again.
//
// Every member is reached by name (OnConnection, OnDisconnection,
// OnAddInsUpdate, OnStartupComplete, OnBeginShutdown, GetFromAddress, and
// the properties m_olOutlook, CBBReport, objNewItems1 to objNewItems6). All
// of it runs on the host's user-interface thread; the mail work runs on the
// worker threads of thread hosts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail_store/model_object.h"
#include "outlook_forms/forms.h"
#include "platform/automation.h"
#include "platform/clock.h"
#include "platform/thread_host.h"

namespace ostrella::outlook::addin {

using automation::EventConnection;
using automation::ObjectRef;
using automation::Variant;

inline constexpr std::string_view kConnectProgId = "OstrellaForOutlook.Connect";
inline constexpr std::string_view kConnectClsid = "{5C0D8B1E-7A43-4E0F-9D61-2B7F3A9C4E15}";

// What Connect asks of its surroundings; tests replace parts of it. An
// empty member means the real thing.
struct ConnectOptions {
  // The clock and thousands separator of the statistics caption (system
  // clock, the user's locale).
  std::shared_ptr<const Clock> clock;
  std::optional<std::string> groupSeparator;
  // Makes the connection checker ("OstrellaConnectionChecker.CNetConnect"
  // from the class table).
  std::function<Result<ObjectRef>()> makeNetConnect;
  // Makes the reporting-service client with the user's proxy settings
  // (outlook::makeGatewayClientObject()).
  std::function<Result<ObjectRef>()> makeSoapClient;
  // frmRegisterOptions, modal (forms::showRegisterOptions).
  std::function<void(const ObjectRef& application)> registerOptions;
  // frmCleanseOptions, modal (forms::askCleanseOptions).
  std::function<forms::CleanseChoice()> cleanseOptions;
  // The folder holding ostrella.ico (the add-in library's own folder).
  std::filesystem::path addinFolder;
};

class Connect : public mailstore::ModelObject, public std::enable_shared_from_this<Connect> {
 public:
  explicit Connect(ConnectOptions options = {});
  ~Connect() override;

  // The add-in interface. Only `Application` is used; OnConnection never
  // fails: a failing step is skipped and the next one runs.
  void OnConnection(const Variant& Application, const Variant& ConnectMode, const Variant& AddInInst,
                    const Variant& custom);
  // OnDisconnection and OnBeginShutdown release m_olOutlook; the other two
  // do nothing.
  void OnDisconnection(const Variant& RemoveMode, const Variant& custom);
  void OnAddInsUpdate(const Variant& custom);
  void OnStartupComplete(const Variant& custom);
  void OnBeginShutdown(const Variant& custom);

  // Returns the sender's address of a mail item (Redemption.SafeMailItem,
  // Fields(0x0C1F001E)); "" and one log line
  // "OstrellaForOutlook.Connect.GetFromAddress" on a failure.
  std::string GetFromAddress(const Variant& objMsg);

  // Public members (also properties by name).
  Variant m_olOutlook;
  Variant CBBReport;
  // Sets watched collection `slot` (1 to 6) and hooks its ItemAdd; nothing
  // unhooks it.
  void setNewItems(int slot, Variant items);
  const Variant& newItems(int slot) const { return objNewItems_.at(slot - 1).items; }

  // For tests: the state between connection and teardown.
  const Variant& spamFolder() const { return m_olSpamFolder; }
  const Variant& soapClient() const { return m_oSoapClient; }
  const ObjectRef& commandBar() const { return m_cbMain; }
  std::shared_ptr<threadhost::ThreadHost> asyncHost() const { return m_oAsyncObject; }
  std::shared_ptr<threadhost::ThreadHost> singleItemHost() const { return m_oAsyncObjectSingleItemCleanser; }
  std::shared_ptr<threadhost::ThreadHost> startUpHost() const { return m_oAsyncObjectProcessor; }
  // Whether the explorer's Close was seen since the connection.
  bool tornDown() const { return tornDown_; }

  // How many Connect objects live in the process (DllCanUnloadNow).
  static int liveObjects();

 private:
  struct Button {
    ObjectRef control;
    EventConnection click;
  };
  enum ButtonId { kReport, kUnblock, kOstrella, kUpdate, kStats, kSupport, kOptions, kCurrentStats, kButtons };
  struct Watched {
    Variant items;
    EventConnection itemAdd;
  };
  // A one-shot host dropped by the add-in, kept until its call is done so
  // that dropping it never waits on the user-interface thread.
  struct OneShot {
    std::shared_ptr<threadhost::ThreadHost> host;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // OnConnection's steps.
  void buildCommandBar();
  void findSpamFolder();
  void addSpamShortcut();
  void addControls();
  void addStatisticsButton();
  void offerSafeListImport();
  void checkConnection();
  void startSingleItemProcessor();
  // Watching new mail and the start-up processor.
  void monitorNewMail();
  void runStartUpProcessor();
  void itemAdded(std::vector<Variant>& args);
  // The explorer's Close.
  void teardown();
  // Teardown's first two steps: the single-item and start-up processors
  // are cancelled, stopped and released (their debug lines always at
  // `teardown`, else only for a processor still there).
  void stopProcessors(bool teardown);

  // Control set-up: finds (by tag, when `search`) or adds a control.
  ObjectRef findOrAddControl(const ObjectRef& where, std::int32_t type, std::string_view tag, bool search);
  void setFace(const ObjectRef& control, std::string_view face, std::string_view debugPrefix);
  void hookClick(ButtonId id, ObjectRef control);
  void clicked(ButtonId id);

  // The button actions.
  void CBBReport_Click();
  void CBBUnblock_Click();
  void CBBOstrella_Click(std::string_view tag);
  void CBBUpdate_Click();
  void openPage(std::string_view tag, std::string_view beginCall);

  // Replaces m_oAsyncObject with a new host.
  void newOneShotHost();
  Variant hostedUtilityOutlook();

  ConnectOptions options_;
  Variant m_olNamespace, m_olExplorers, m_olInspectors, m_olExplorer;
  EventConnection explorerClose_;
  ObjectRef m_cbMain, m_cbpConfigure;
  std::array<Button, kButtons> buttons_;
  Variant m_olSpamFolder;
  ObjectRef m_olBarPane, m_olBarGroup, m_olBarShortcuts, m_olSpamShortcut;
  Variant m_oSoapClient;
  std::shared_ptr<threadhost::ThreadHost> m_oAsyncObjectSingleItemCleanser;
  ObjectRef m_oSingleItemProcessor;
  std::shared_ptr<threadhost::ThreadHost> m_oAsyncObjectProcessor;
  ObjectRef m_oStartUpProcessor;
  std::shared_ptr<threadhost::ThreadHost> m_oAsyncObject;
  std::shared_ptr<std::atomic<bool>> asyncDone_;
  std::vector<OneShot> retired_;
  std::array<Watched, 6> objNewItems_;
  Variant m_olSelection, m_olItem, m_olInbox, m_olCleanseFolder;
  bool tornDown_ = false;
};

// Registers "OstrellaForOutlook.Connect" and what it stands on (the mail
// processing library's classes, the connection checker, the mail store's
// classes, the thread host's cancel watcher) in the class table.
void registerOutlookAddinClasses();
// Removes "OstrellaForOutlook.Connect" from the class table.
void unregisterOutlookAddinClasses();

}  // namespace ostrella::outlook::addin
