// The Configure page.
#include "control/frm_configure.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <exception>

#include "common/log.h"
#include "common/suite.h"
#include "control/list_pages.h"
#include "control/registry_calls.h"

namespace ostrella::control {

namespace {

// The wording depends on the edition that getCustomVersionName() reports; any edition other than
// kEditionBRWL gets the second text.
QString protectionText() {
  if (getCustomVersionName() == suite::kEditionBRWL)
    return QStringLiteral(
        "Brightwall automatically protects your primary email address as well as several secondary addresses that "
        "you check from your computer.");
  return QStringLiteral(
      "Ostrella automatically protects your primary email address as well as the secondary addresses that you read "
      "email from.");
}

// autoDefault is off, so a focused button does not become the default and Enter on the page does
// not press it.
QPushButton* button(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoDefault(false);
  return b;
}

}  // namespace

frmConfigure::frmConfigure(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmConfigure"));
  lblHeader = new QLabel(QStringLiteral("Configure"), this);
  lblHeader->setObjectName(QStringLiteral("lblHeader"));
  lblHeader->setFont(pageHeaderFont());
  lblText1 = explanationLabel(QStringLiteral("You can modify additional personal preferences here."), "lblText1", this);
  lblText2 = explanationLabel(protectionText(), "lblText2", this);

  fraProtected = new QGroupBox(QStringLiteral("Protected Email Addresses"), this);
  fraProtected->setObjectName(QStringLiteral("fraProtected"));
  lblPrimary = new QLabel(QStringLiteral("Primary Address:"), fraProtected);
  lblPrimary->setObjectName(QStringLiteral("lblPrimary"));
  lblPrimaryAddress = new QLabel(fraProtected);
  lblPrimaryAddress->setObjectName(QStringLiteral("lblPrimaryAddress"));
  // Plain text, so an address such as "<a@b>" is shown as typed instead of being read as markup.
  lblPrimaryAddress->setTextFormat(Qt::PlainText);
  lblSecondary = new QLabel(QStringLiteral("Secondary Addresses:"), fraProtected);
  lblSecondary->setObjectName(QStringLiteral("lblSecondary"));
  lstSecondary = new QListWidget(fraProtected);
  lstSecondary->setObjectName(QStringLiteral("lstSecondary"));
  cmdAdd = button(QStringLiteral("&Add"), "cmdAdd", fraProtected);
  cmdRemove = button(QStringLiteral("&Remove"), "cmdRemove", fraProtected);
  auto* protectedLayout = new QGridLayout(fraProtected);
  protectedLayout->addWidget(lblPrimary, 0, 0);
  protectedLayout->addWidget(lblPrimaryAddress, 0, 1, 1, 2);
  protectedLayout->addWidget(lblSecondary, 1, 0, Qt::AlignTop);
  // The list spans rows 1 to 3 of column 1, and stretching row 3 keeps Add and Remove at the top
  // beside it.
  protectedLayout->addWidget(lstSecondary, 1, 1, 3, 1);
  protectedLayout->addWidget(cmdAdd, 1, 2);
  protectedLayout->addWidget(cmdRemove, 2, 2);
  protectedLayout->setColumnStretch(1, 1);
  protectedLayout->setRowStretch(3, 1);

  fraSettings = new QGroupBox(QStringLiteral("Additional Settings"), this);
  fraSettings->setObjectName(QStringLiteral("fraSettings"));
  chkOnlySafeSenders = new QCheckBox(QStringLiteral("Only accept emails from people on my SafeList"), fraSettings);
  chkOnlySafeSenders->setObjectName(QStringLiteral("chkOnlySafeSenders"));
  chkNotify = new QCheckBox(QStringLiteral("Notify me when new spam is received"), fraSettings);
  chkNotify->setObjectName(QStringLiteral("chkNotify"));
  cmdApplyChanges = button(QStringLiteral("A&pply"), "cmdApplyChanges", fraSettings);
  auto* settingsLayout = new QGridLayout(fraSettings);
  settingsLayout->addWidget(chkOnlySafeSenders, 0, 0);
  settingsLayout->addWidget(chkNotify, 1, 0);
  settingsLayout->addWidget(cmdApplyChanges, 1, 1, Qt::AlignRight);
  settingsLayout->setColumnStretch(0, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblHeader);
  layout->addWidget(lblText1);
  layout->addWidget(lblText2);
  // Stretch factor 1 gives the protected-addresses box all the extra height when the page grows.
  layout->addWidget(fraProtected, 1);
  layout->addWidget(fraSettings);

  setTabOrder(lstSecondary, cmdAdd);
  setTabOrder(cmdAdd, cmdRemove);
  setTabOrder(cmdRemove, chkOnlySafeSenders);
  setTabOrder(chkOnlySafeSenders, chkNotify);
  setTabOrder(chkNotify, cmdApplyChanges);
  // Focusing the page moves focus into the secondary list.
  setFocusProxy(lstSecondary);

  // The editor is bound to the list box and the "SeconaryEmailList" setting, spelled as stored;
  // Add and Remove go straight to it.
  editor_ = new ListEditor(this, lstSecondary, settings::SeconaryEmailList,
                           {QStringLiteral("frmConfigure"), QStringLiteral("loadSecondaryList"),
                            QStringLiteral("Ostrella - Add Protected Email Addresses"), QString(), QString()});
  connect(cmdAdd, &QPushButton::clicked, editor_, &ListEditor::add);
  connect(cmdRemove, &QPushButton::clicked, editor_, &ListEditor::remove);
  connect(cmdApplyChanges, &QPushButton::clicked, this, &frmConfigure::cmdApplyChanges_Click);
  // Called last, after editor_ exists, because Load() ends in loadSecondaryList(), which goes
  // through editor_.
  Load();
}

void frmConfigure::Load() {
  try {
    // The kEditionTRN1 edition shows no primary address and blanks the row's labels, including
    // lblSecondary.
    if (getCustomVersionName() == suite::kEditionTRN1) {
      lblPrimary->clear();
      lblPrimaryAddress->clear();
      lblSecondary->clear();
    } else {
      const std::string address = getString(settings::EmailAddress);
      // The setting is read as UTF-8 bytes and its explicit size is passed on.
      lblPrimaryAddress->setText(QString::fromUtf8(address.data(), qsizetype(address.size())));
    }
    // The two switches read their values differently: only an exact "True" turns SafeSendersOnly
    // on, while AlertNewSpamFound stays on unless it is exactly "False", so an empty setting gives
    // safe-senders off and notify on.
    chkOnlySafeSenders->setChecked(getString(settings::SafeSendersOnly) == "True");
    chkNotify->setChecked(getString(settings::AlertNewSpamFound) != "False");
    loadSecondaryList();
  } catch (const std::exception& e) {
    writeLog("OstrellaControl.frmConfigure.Load", e.what());
  }
}

void frmConfigure::cmdApplyChanges_Click() {
  try {
    // Writes exactly "True" or "False", the two strings that Load() compares against.
    saveString(settings::SafeSendersOnly, chkOnlySafeSenders->isChecked() ? "True" : "False");
    saveString(settings::AlertNewSpamFound, chkNotify->isChecked() ? "True" : "False");
  } catch (const std::exception& e) {
    writeLog("OstrellaControl.frmConfigure.cmdApplyChanges", e.what());
  }
}

}  // namespace ostrella::control
