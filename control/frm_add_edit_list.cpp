// The entry dialog of the list pages.
#include "control/frm_add_edit_list.h"

#include <QHBoxLayout>
#include <QQueue>
#include <QVBoxLayout>
#include <exception>

#include "common/log.h"
#include "widgets/message_box.h"

namespace ostrella::control {

namespace {

// One scripted reply for ask(): the text to type and whether OK or Cancel is pressed.
struct Answer {
  QString typed;
  bool ok;
};

// A function-local static, created on first use and shared by every ask() call in the program.
QQueue<Answer>& presetAnswers() {
  static QQueue<Answer> answers;
  return answers;
}

QList<frmAddEditList::Asked>& askedList() {
  static QList<frmAddEditList::Asked> asked;
  return asked;
}

// Prefixes the procedure with "OstrellaControl.frmAddEditList." so the log names the dialog and
// the handler.
void logFailure(const char* procedure, const std::exception& e) {
  writeLog(std::string("OstrellaControl.frmAddEditList.") + procedure, e.what());
}

}  // namespace

frmAddEditList::frmAddEditList(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmAddEditList"));
  setModal(true);
  lblEmail = new QLabel(QStringLiteral("Enter email address:"), this);
  lblEmail->setObjectName(QStringLiteral("lblEmail"));
  txtEmail = new QLineEdit(this);
  txtEmail->setObjectName(QStringLiteral("txtEmail"));
  lblEmail->setBuddy(txtEmail);
  cmdOK = new QPushButton(QStringLiteral("OK"), this);
  cmdOK->setObjectName(QStringLiteral("cmdOK"));
  cmdOK->setDefault(true);  // Enter in the text box is OK
  cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
  cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdOK);
  buttons->addWidget(cmdCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblEmail);
  layout->addWidget(txtEmail);
  layout->addLayout(buttons);
  setFixedWidth(360);

  connect(cmdOK, &QPushButton::clicked, this, &frmAddEditList::cmdOK_Click);
  connect(cmdCancel, &QPushButton::clicked, this, &frmAddEditList::cmdCancel_Click);
}

void frmAddEditList::load() { txtEmail->setText(entryText); }

void frmAddEditList::cmdOK_Click() {
  try {
    // Spaces only (or nothing): other blanks such as a tab count as text.
    const QString typed = txtEmail->text();
    // Counts only ' ': for "" it is 0 == 0 and for "   " it is 3 == 3, so both are refused, while
    // "\t" gives 0 != 1 and is accepted.
    if (typed.count(QLatin1Char(' ')) == typed.size()) {
      MessageBox::show(this, QMessageBox::NoIcon, QStringLiteral("Ostrella"), QStringLiteral("Invalid entry"));
      return;
    }
    // Kept as typed, so leading and trailing spaces stay part of the entry.
    entryText = typed;
    accept();
  } catch (const std::exception& e) {
    logFailure("cmdOK", e);
  }
}

void frmAddEditList::cmdCancel_Click() {
  try {
    reject();
  } catch (const std::exception& e) {
    logFailure("cmdCancel", e);
  }
}

QString frmAddEditList::ask(QWidget* parent, const QString& caption, const QString& entry) {
  // Recorded before the dialog is built, so asked() lists a call even when a scripted answer
  // cancels it.
  askedList().append({caption, entry});
  frmAddEditList dialog(parent);
  dialog.setWindowTitle(caption);
  dialog.entryText = entry;
  dialog.load();
  // Without scripted answers this is a real modal run that waits for the user.
  if (presetAnswers().isEmpty()) {
    dialog.exec();
    return dialog.entryText;
  }
  bool closed = false;
  // The lambda holds a reference to the local flag; both it and the connection end with the dialog
  // in this scope.
  connect(&dialog, &QDialog::finished, &dialog, [&closed] { closed = true; });
  // A refused OK leaves the dialog open, so the loop gives the same dialog the next queued answer.
  while (!closed && !presetAnswers().isEmpty()) {
    const Answer answer = presetAnswers().dequeue();
    dialog.txtEmail->setText(answer.typed);
    (answer.ok ? dialog.cmdOK : dialog.cmdCancel)->click();
  }
  // When the answers run out while it is still open, Cancel closes it, so a scripted ask() never
  // blocks waiting for input.
  if (!closed) dialog.cmdCancel->click();
  // After Cancel this is still `entry`, because only an accepted OK overwrites entryText.
  return dialog.entryText;
}

void frmAddEditList::setNextAnswer(const QString& typed, bool ok) { presetAnswers().enqueue({typed, ok}); }

const QList<frmAddEditList::Asked>& frmAddEditList::asked() { return askedList(); }

// Also drops unused answers, so a leftover answer cannot reach the next test's ask().
void frmAddEditList::clearAsked() {
  askedList().clear();
  presetAnswers().clear();
}

}  // namespace ostrella::control
