// The Outlook add-in's dialogs, as the add-in reaches them: settings
// (frmConfig, frmFolders), the cleanse question (frmCleanseOptions), the
// cleanse progress window (frmProcessing, also the automation object the
// hosted cleanse writes to), the safe-list import (frmRegisterOptions) and
// the "message reported" note (frmSpamReported).
#pragma once

#include <memory>

#include "platform/automation.h"
#include "platform/thread_host.h"

class QWidget;

namespace ostrella::outlook::forms {

// Shows frmConfig (not modal) for the mail program `application`; the
// window deletes itself when closed.
QWidget* showConfig(automation::ObjectRef application, QWidget* parent = nullptr);

// Shows frmRegisterOptions for `application`: with `modal` it runs until
// closed (first start) and returns the dialog's result code; otherwise it
// is shown, deletes itself when closed, and 0 is returned.
int showRegisterOptions(automation::ObjectRef application, bool modal, QWidget* parent = nullptr);

// What frmCleanseOptions answered.
struct CleanseChoice {
  bool mbolContinueCleanse = false;  // "&Clean" pressed (false: Cancel or closed)
  bool mbolOnlyUnread = false;       // "Only Unread Mail" selected
};

// Asks frmCleanseOptions (modal) and returns the answer.
CleanseChoice askCleanseOptions(QWidget* parent = nullptr);

// frmProcessing: a window that is at the same time the automation object
// the hosted cleanse writes to (members lblProcessingStatus,
// lblMessagesFound, prgBar, cmdClose, Refresh; reached by name from the
// host's worker thread; widget updates are queued to the GUI thread and
// never block the caller). The class (a QDialog) is in
// outlook_forms/frm_processing.h.
class ProcessingWindow;

// Makes a frmProcessing window (not shown); it deletes itself when closed.
ProcessingWindow* newProcessingWindow(QWidget* parent = nullptr);

// The automation face of `window`, to hand to the hosted cleanse; it stays
// valid (answering from its cache) after the window is gone.
std::shared_ptr<automation::Object> processingObject(ProcessingWindow* window);

// The host running the cleanse; Cancel stops it through this host.
void setProcessingHost(ProcessingWindow* window, std::shared_ptr<threadhost::ThreadHost> host);

// Shows frmSpamReported (not modal); it deletes itself when closed.
QWidget* showSpamReported(QWidget* parent = nullptr);

}  // namespace ostrella::outlook::forms
