// frmCleanseOptions and frmSpamReported.
#include "outlook_forms/frm_small.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "common/settings.h"
#include "outlook_forms/form_support.h"

namespace ostrella::outlook::forms {

// Modal; mbolContinueCleanse becomes true only through the Clean button, so a dialog closed any
// other way leaves it false.
frmCleanseOptions::frmCleanseOptions(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmCleanseOptions"));
  setModal(true);
  setWindowTitle(QStringLiteral("Ostrella - Folder Cleanse Options"));
  applyDialogLook(this);
  lblInstructions = new QLabel(QStringLiteral("Indicate what items to check for spam:"), this);
  lblInstructions->setObjectName(QStringLiteral("lblInstructions"));
  optAllMail = new QRadioButton(QStringLiteral("All Mail"), this);
  optAllMail->setObjectName(QStringLiteral("optAllMail"));
  optAllMail->setChecked(true);
  optUnreadMail = new QRadioButton(QStringLiteral("Only Unread Mail"), this);
  optUnreadMail->setObjectName(QStringLiteral("optUnreadMail"));
  // The ampersands set Alt mnemonics: Alt+C for Clean, Alt+A for Cancel.
  cmdClean = namedButton(QStringLiteral("&Clean"), "cmdClean", this);
  cmdClean->setDefault(true);
  cmdCancel = namedButton(QStringLiteral("C&ancel"), "cmdCancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdClean);
  buttons->addWidget(cmdCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblInstructions);
  layout->addWidget(optAllMail);
  layout->addWidget(optUnreadMail);
  layout->addLayout(buttons);
  connect(cmdClean, &QPushButton::clicked, this, &frmCleanseOptions::cmdClean_Click);
  connect(cmdCancel, &QPushButton::clicked, this, &frmCleanseOptions::cmdCancel_Click);
}

void frmCleanseOptions::cmdClean_Click() {
  trap("frmCleanseOptions", "cmdClean", [&] {
    // Read before accept so the choice is set when the dialog returns; the two radio buttons share
    // a parent, so Qt keeps exactly one checked and "All Mail" means not unread.
    mbolOnlyUnread = optUnreadMail->isChecked();
    mbolContinueCleanse = true;
    accept();
  });
}

void frmCleanseOptions::cmdCancel_Click() {
  trap("frmCleanseOptions", "cmdCancel", [&] {
    // Set explicitly, so a Cancel after an earlier Clean on the same dialog turns the flag back
    // off.
    mbolContinueCleanse = false;
    reject();
  });
}

frmSpamReported::frmSpamReported(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmSpamReported"));
  // Not modal, so the rest of the application keeps taking input while the note is shown.
  setModal(false);
  setWindowTitle(QStringLiteral("Ostrella - Message Reported"));
  applyDialogLook(this);
  lblMessage = new QLabel(QStringLiteral("Message Reported to Ostrella.  If it is safe to Unsubscribe, Ostrella will "
                                         "perform this action for you."),
                          this);
  lblMessage->setObjectName(QStringLiteral("lblMessage"));
  lblMessage->setWordWrap(true);
  // Plain text, so the message is never interpreted as rich-text markup.
  lblMessage->setTextFormat(Qt::PlainText);
  chkHideMessage = new QCheckBox(QStringLiteral("Do not show this message again"), this);
  chkHideMessage->setObjectName(QStringLiteral("chkHideMessage"));
  cmdOK = namedButton(QStringLiteral("OK"), "cmdOK", this);
  cmdOK->setDefault(true);
  auto* bottom = new QHBoxLayout;
  // Stretch 1 gives the check box the spare width and keeps OK at the right edge.
  bottom->addWidget(chkHideMessage, 1);
  bottom->addWidget(cmdOK);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblMessage);
  layout->addLayout(bottom);
  setFixedWidth(380);
  connect(cmdOK, &QPushButton::clicked, this, &frmSpamReported::cmdOK_Click);
}

void frmSpamReported::cmdOK_Click() {
  trap("frmSpamReported", "cmdOK", [&] {
    // Only a ticked box writes; an unticked one leaves whatever value is stored untouched.
    if (chkHideMessage->isChecked()) need(settings::saveString(settings::HideReportMessage, "True"));
    close();
  });
}

}  // namespace ostrella::outlook::forms
