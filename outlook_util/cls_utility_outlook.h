// clsUtilityOutlook: the Outlook side's mail engine. It judges mail items
// (safe list, blocked list, safe-senders-only, the reporting service),
// moves and counts spam, runs a queue of new items from a 100 ms timer,
// cleanses folders with progress on the add-in's processing window, and
// reports items to the service. Items, folders, the namespace, the window
// and the service client are automation objects, called by member name.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mail_store/model_object.h"
#include "platform/thread_host.h"

namespace ostrella::outlook {

using automation::ObjectRef;
using automation::Variant;

class clsUtilityOutlook : public mailstore::ModelObject, public std::enable_shared_from_this<clsUtilityOutlook> {
 public:
  clsUtilityOutlook();
  // Class_Terminate: traces, releases the members, the timer and the queue.
  ~clsUtilityOutlook() override;

  // Public members, as the add-in sets them.
  Variant mobjItem, mobjSpamFolder, mfrmStatus, mobjNamespace, mobjDefaultFolder;
  bool mbolOnlyProcessUnread = false;
  Variant mobjSoapClient;

  // Releases the queued items; acknowledges a pending cancel request.
  void DestroyItemsForProcessing();
  // Sets the stop flag: a running or later cleanse stops before its next item.
  void KillProcessing();
  // Binds a new cancel watcher to the host's cancel event `lCancelEvent`.
  void InitCancelObject(std::int32_t lCancelEvent);
  // Makes the queue's timer on the calling thread's event loop (or on a
  // loop of the object's own when the thread has none).
  void InitializeItemProcessing();
  // Queues an item; the check runs on a later tick of the timer.
  void AddItemForProcessing(const Variant& objItem);
  // The parameter hand-over before each operation.
  void DefineReportMessageValues(const Variant& objItem, const Variant& objSoapClient);
  void DefineSingleItemGlobals(const Variant& objSoapClient, const Variant& objSpamFolder);
  void DefineValuesReportHam(const Variant& objItem, const Variant& objSoapClient);
  void DefineCleanseSingleItemValues(const Variant& objItem, const Variant& objSpamFolder, const Variant& objSoapClient);
  void DefineMultiProcessValues(const Variant& objSpamFolder, const Variant& objNamespace, bool bolOnlyUnread,
                                const Variant& objSoapClient);
  void DefineCleanseNowValues(const Variant& objFolder, const Variant& objSpamFolder, const Variant& objNamespace,
                              bool bolOnlyUnread, const Variant& frmStatus, const Variant& objSoapClient);
  // Reports mobjItem as spam and records its body's domains.
  void reportMessage();
  // Reports an item as spam again (no domains recorded).
  void reportRepeatMessage(const Variant& objItem);
  // The address of the item's last recipient ("" when none).
  std::string getToAddress(const Variant& objMsg);
  // The sender's address, the header block as received, the body (HTML
  // when there is one, else plain).
  std::string GetFromAddress(const Variant& objMsg);
  std::string GetBody(const Variant& objMsg);
  std::string GetHeaders(const Variant& objMsg);
  // Judges one item; spam is reported again when it names a reported
  // domain, marked read, moved, counted and announced.
  void cleanseSingleItem(const Variant& objItem);
  // The three list tests.
  bool isEmailAddressOnWhitelist(const std::string& strEmailAddress);
  bool isEmailAddressOnBlacklist(const std::string& strEmailAddress);
  bool hasDomainBeenReportedBefore(const std::string& strBody);
  // Cleanses the folders of "AutoFolders" (the Inbox when none).
  void multiProcess();
  // Cleanses mobjDefaultFolder.
  void cleanseData();
  // Reports mobjItem as not spam.
  void ReportHAM();
  // Cleanses mobjDefaultFolder with the processing window's texts.
  void cleanseNow();
  // Records the domains of a reported message's body on DomainBlackList.
  void addToDomainBlacklist(const std::string& strMessage);

  // Items waiting in the queue (tests).
  std::size_t queuedItems();
  bool timerEnabled() const;

 private:
  enum class Mode { kSingle, kBatch };
  struct Verdict {
    bool spam = false;
  };
  // The decision of cleanseSingleItem's steps 3 to 8; `item` becomes the
  // item Move returned.
  Verdict judge(Variant& item, Mode mode, std::string& lastError, const std::string& autoRead,
                const std::string& moveToSpam);
  void showSpamAlert(std::int64_t count);
  void spamCheck();
  void acknowledgeCancel();
  void letMessagesRun();
  void trace(std::string_view text);
  void refreshTracing();

  std::mutex queueMu_;
  std::deque<Variant> queue_;
  // Spam found by the queue run in progress (-1: no run). A run starts one
  // alert for all of it at its end instead of one program per message.
  std::int64_t runAlerts_ = -1;  // guarded by queueMu_
  std::atomic<bool> stop_{false};
  ObjectRef cancelWatcher_;
  threadhost::EventLoop* loop_ = nullptr;
  int timer_ = 0;
  std::shared_ptr<threadhost::EventLoop> ownLoop_;
  std::thread ownLoopThread_;
  std::atomic<bool> tracing_{false};
  std::atomic<int> depth_{0};
  friend struct CallScope;
};

}  // namespace ostrella::outlook
