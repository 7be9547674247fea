// frmRegisterOptions.
#include "outlook_forms/frm_register_options.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "common/lists.h"
#include "common/settings.h"
#include "mail_store/objects.h"
#include "mail_store/safe_items.h"
#include "outlook_forms/form_support.h"
#include "widgets/message_box.h"
#include "widgets/suite_font.h"

namespace ostrella::outlook::forms {

namespace {

constexpr std::string_view kForm = "frmRegisterOptions";

// One statement whose failure is skipped: the import goes on with the next.
template <class Body>
void skipFailure(Body&& body) noexcept {
  // Only std::exception and its subclasses are swallowed; anything else thrown reaches the
  // noexcept boundary and ends the program through std::terminate.
  try {
    body();
  } catch (const std::exception&) {
  }
}

// A failed creation goes through need, so each caller runs this inside skipFailure and a class
// that cannot be made costs only the current step or item.
Variant createByProgId(std::string_view progId) { return Variant(need(automation::createObject(progId))); }

// Reads a collection's Count as a 32-bit integer; if that fails, the caller's count is never
// assigned and stays 0 in both imports.
std::int32_t countOf(const Variant& v) { return need(v.toInt32()); }

}  // namespace

// The ticked boxes, the hidden progress bar and the empty status label are the state cmdNext_Click
// starts from; startBar is what first shows the bar.
frmRegisterOptions::frmRegisterOptions(automation::ObjectRef application, QWidget* parent)
    : QDialog(parent), mobjOutlook(std::move(application)) {
  setObjectName(QStringLiteral("frmRegisterOptions"));
  setWindowTitle(QStringLiteral("Ostrella - Import SafeList"));
  applyDialogLook(this);
  lblHeader = new QLabel(QStringLiteral("Import SafeList"), this);
  lblHeader->setObjectName(QStringLiteral("lblHeader"));
  lblHeader->setFont(suiteFont(12, QFont::Bold));
  lblHeader2 = new QLabel(
      QStringLiteral("Mail from the people on your SafeList is never moved to your Spam folder.  Ostrella can add "
                     "the people in your Outlook contacts and the people you have sent email to in the past to your "
                     "SafeList now, all at once."),
      this);
  lblHeader2->setObjectName(QStringLiteral("lblHeader2"));
  lblHeader2->setWordWrap(true);
  grpSafeOptions = new QGroupBox(QStringLiteral("Import SafeList Options"), this);
  grpSafeOptions->setObjectName(QStringLiteral("grpSafeOptions"));
  chkImportContacts = new QCheckBox(QStringLiteral("Import Email Addresses from my Outlook Contact List"), grpSafeOptions);
  chkImportContacts->setObjectName(QStringLiteral("chkImportContacts"));
  chkImportContacts->setChecked(true);
  chkImportSent = new QCheckBox(QStringLiteral("Import Email Addresses from emails I have Sent in the past"), grpSafeOptions);
  chkImportSent->setObjectName(QStringLiteral("chkImportSent"));
  chkImportSent->setChecked(true);
  auto* options = new QVBoxLayout(grpSafeOptions);
  options->addWidget(chkImportContacts);
  options->addWidget(chkImportSent);
  lblStatus = new QLabel(this);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->setTextFormat(Qt::PlainText);
  prgImport = new QProgressBar(this);
  prgImport->setObjectName(QStringLiteral("prgImport"));
  prgImport->setTextVisible(false);
  prgImport->setVisible(false);
  cmdNext = namedButton(QStringLiteral("OK"), "cmdNext", this);
  cmdNext->setDefault(true);
  cmdCancel = namedButton(QStringLiteral("Cancel"), "cmdCancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdNext);
  buttons->addWidget(cmdCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblHeader);
  layout->addWidget(lblHeader2);
  layout->addWidget(grpSafeOptions);
  layout->addWidget(lblStatus);
  layout->addWidget(prgImport);
  layout->addStretch();
  layout->addLayout(buttons);
  setFixedWidth(440);
  connect(cmdNext, &QPushButton::clicked, this, &frmRegisterOptions::cmdNext_Click);
  connect(cmdCancel, &QPushButton::clicked, this, &frmRegisterOptions::cmdCancel_Click);
}

// stepBar pumps events during an import, so a second OK click could re-enter here; importing_
// turns it away, and cmdNext is disabled as well.
void frmRegisterOptions::cmdNext_Click() {
  if (importing_) return;
  // Records whether the wait cursor is pushed, so it is popped exactly once: by the body before
  // the message box, or after trap when the body ended early or showed no message.
  bool cursor = false;
  trap(kForm, "cmdNext", [&] {
    cmdNext->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    cursor = true;
    importing_ = true;
    const bool contacts = chkImportContacts->isChecked(), sent = chkImportSent->isChecked();
    if (contacts) addContactsToWhitelist();
    // A cancelled import saves nothing, so the second one would change nothing.
    if (sent && !mbolCancel) addSentToWhitelist();
    importing_ = false;
    // With neither box ticked no message is shown and the dialog simply accepts. The cursor is
    // restored first so the message box does not appear under the wait cursor.
    if (contacts || sent) {
      QApplication::restoreOverrideCursor();
      cursor = false;
      MessageBox::show(this, QMessageBox::Information, windowTitle(),
                       mbolCancel ? QStringLiteral("Import Cancelled") : QStringLiteral("Import Complete"));
    }
  });
  // Cleared again because a failure caught by trap can skip the reset inside the body.
  importing_ = false;
  if (cursor) QApplication::restoreOverrideCursor();
  // The base reject is called directly because this class routes reject to cmdCancel_Click.
  // Example: Cancel pressed mid-import sets mbolCancel, the loop breaks, "Import Cancelled" is
  // shown, and the dialog is rejected here.
  if (mbolCancel) QDialog::reject();
  else accept();
}

void frmRegisterOptions::cmdCancel_Click() {
  trap(kForm, "cmdCancel", [&] {
    // The loops read this flag after each item, and cmdNext_Click reads it to choose between
    // reject and accept.
    mbolCancel = true;
    // A running import closes the dialog itself once its loop has stopped:
    // the dialog must outlive the loop on the stack.
    if (importing_) hide();
    else QDialog::reject();
  });
}

// Escape and other reject requests take the same path as the Cancel button, so a running import is
// told to stop rather than closed under it.
void frmRegisterOptions::reject() { cmdCancel_Click(); }

void frmRegisterOptions::closeEvent(QCloseEvent* event) {
  // Closing from the title bar during an import is refused and turned into a cancel; cmdNext_Click
  // closes the dialog once the loop has stopped.
  if (importing_) {
    event->ignore();
    cmdCancel_Click();
    return;
  }
  QDialog::closeEvent(event);
}

void frmRegisterOptions::startBar(int count, const QString& status) {
  // An empty folder gives an empty bar, not the busy indicator of 0..0.
  prgImport->setRange(0, count > 0 ? count : 1);
  prgImport->setValue(0);
  prgImport->setVisible(true);
  lblStatus->setText(status);
}

void frmRegisterOptions::stepBar() {
  // Clamped at the maximum. Example: count 3 gives values 1, 2, 3; with count 0 the range is 0..1
  // and the loop never steps.
  if (prgImport->value() < prgImport->maximum()) prgImport->setValue(prgImport->value() + 1);
  // Lets pending clicks and paints run between items; this is how Cancel and the close button
  // reach a running loop.
  QCoreApplication::processEvents();
}

void frmRegisterOptions::saveWhiteList(const std::vector<std::string>& found) {
  // Merged into the list as stored now, in one transaction: addresses other
  // programs added during the import stay, and a list that could not be
  // read at the start is never overwritten.
  const Setting& list = settings::WhiteList;
  // Starts from the stored text, or from empty text when nothing is stored, folds each found
  // address in with mergeListEntry, and writes the result back as text (kSz).
  auto merge = [&found](const std::optional<Value>& old) -> std::optional<Value> {
    std::string current = old ? old->asText() : std::string();
    for (const auto& address : found) current = mergeListEntry(current, address);
    return Value{ValueType::kSz, current};
  };
  (void)need(settingsStore().update(list.key, list.name, merge));
}

void frmRegisterOptions::addContactsToWhitelist() {
  std::string whiteList;
  std::vector<std::string> found;
  Variant items;
  std::int32_t count = 0;
  // If the list cannot be read, the local copy stays empty and more addresses count as new; the
  // merge in saveWhiteList still works on what is stored.
  skipFailure([&] { whiteList = need(settings::getString(settings::WhiteList)); });
  // If the folder or its Count cannot be read, count stays 0: the bar shows empty and
  // saveWhiteList writes the stored text back with nothing added.
  skipFailure([&] {
    items = callOn(callOn(mapiNamespaceOf(mobjOutlook), "GetDefaultFolder", {std::int32_t{mailstore::kFolderContacts}}),
                   "Items");
    count = countOf(callOn(items, "Count"));
  });
  startBar(count, QStringLiteral("Importing Outlook Contacts from Address Book"));
  for (std::int32_t i = 1; i <= count; ++i) {
    skipFailure([&] {
      const Variant safe = createByProgId(mailstore::kSafeContactItemProgId);
      (void)callOn(safe, "Item", {callOn(items, "Item", {i})});
      const std::string address = textOf(callOn(safe, "Email1Address"));
      // The local copy only decides what is recorded: an address is added to found only when
      // merging it changes the copy, so one that mergeListEntry leaves unchanged is not recorded.
      const std::string merged = mergeListEntry(whiteList, address);
      if (merged != whiteList) {
        whiteList = merged;
        found.push_back(address);
      }
    });
    stepBar();
    if (mbolCancel) break;
  }
  // A cancelled import discards what it found; nothing is saved.
  if (mbolCancel) return;
  skipFailure([&] {
    saveWhiteList(found);
    lblStatus->setText(QStringLiteral("Import Complete"));
  });
}

void frmRegisterOptions::addSentToWhitelist() {
  std::string whiteList;
  std::vector<std::string> found;
  Variant utils, items;
  std::int32_t count = 0;
  skipFailure([&] { whiteList = need(settings::getString(settings::WhiteList)); });
  // A utils object that cannot be made stays empty; each later Cleanup call then fails and is
  // skipped.
  skipFailure([&] { utils = createByProgId(mailstore::kMapiUtilsProgId); });
  skipFailure([&] {
    items = callOn(callOn(mapiNamespaceOf(mobjOutlook), "GetDefaultFolder", {std::int32_t{mailstore::kFolderSentMail}}),
                   "Items");
    count = countOf(callOn(items, "Count"));
  });
  startBar(count, QStringLiteral("Importing Email Addresses from Sent Items"));
  for (std::int32_t i = 1; i <= count; ++i) {
    skipFailure([&] {
      const Variant safe = createByProgId(mailstore::kSafeMailItemProgId);
      (void)callOn(safe, "Item", {callOn(items, "Item", {i})});
      const Variant recipients = callOn(safe, "Recipients");
      const std::int32_t n = countOf(callOn(recipients, "Count"));
      for (std::int32_t j = 1; j <= n; ++j) {
        // Each recipient has its own skipFailure, so one unreadable recipient does not lose the
        // others of the same message.
        skipFailure([&] {
          const Variant recipient = callOn(recipients, "Item", {j});
          std::string address = textOf(callOn(recipient, "Fields", {mailstore::kTagRecipientAddress2}));
          // kTagRecipientAddress2 is tried first; kTagEmailAddress is read only when that gives
          // empty text.
          if (address.empty()) address = textOf(callOn(recipient, "Fields", {mailstore::kTagEmailAddress}));
          const std::string merged = mergeListEntry(whiteList, address);
          if (merged != whiteList) {
            whiteList = merged;
            found.push_back(address);
          }
        });
      }
    });
    stepBar();
    // Cleanup runs after every message, whether or not its recipients could be read.
    skipFailure([&] { (void)callOn(utils, "Cleanup"); });
    if (mbolCancel) break;
  }
  if (mbolCancel) return;
  skipFailure([&] {
    saveWhiteList(found);
    lblStatus->setText(QStringLiteral("Import Complete"));
  });
}

}  // namespace ostrella::outlook::forms
