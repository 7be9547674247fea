// frmConfig.
#include "outlook_forms/frm_config.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "common/settings.h"
#include "common/suite.h"
#include "outlook_forms/form_support.h"
#include "outlook_forms/frm_folders.h"
#include "outlook_forms/frm_register_options.h"

namespace ostrella::outlook::forms {

namespace {

// The form part of every log tag in this file, as in OstrellaForOutlook.frmConfig.cmdOK.
constexpr std::string_view kForm = "frmConfig";

// The check-box counterpart of namedButton: the object name is the control's name.
QCheckBox* namedBox(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QCheckBox(text, parent);
  b->setObjectName(QLatin1String(name));
  return b;
}

// need makes a failed read or write fail the enclosing trap. Load or cmdOK therefore stops at the
// first failing setting and logs once, and settings already saved stay saved.
std::string setting(const Setting& s) { return need(settings::getString(s)); }
void save(const Setting& s, std::string_view text) { need(settings::saveString(s, text)); }

}  // namespace

// Every widget is built and connected before Load runs, because Load ticks the boxes and calls
// chkAutoCheck_Click, which reads cmdFolders.
frmConfig::frmConfig(automation::ObjectRef application, QWidget* parent)
    : QDialog(parent), mobjOutlook(std::move(application)) {
  setObjectName(QStringLiteral("frmConfig"));
  setModal(false);
  setWindowTitle(QStringLiteral("Ostrella - Outlook Configuration"));
  applyDialogLook(this);

  chkAutoCheck = namedBox(QStringLiteral("Automatically check for spam as new mail arrives"), "chkAutoCheck", this);
  cmdFolders = namedButton(QStringLiteral("&Folders..."), "cmdFolders", this);
  chkAutoRead = namedBox(QStringLiteral("Automatically mark spam as read"), "chkAutoRead", this);
  chkAlertNewSpam = namedBox(QStringLiteral("Alert me when new spam is found"), "chkAlertNewSpam", this);
  chkDisplayReportConfirm =
      namedBox(QStringLiteral("Display confirmation when I report spam"), "chkDisplayReportConfirm", this);
  chkShowStats = namedBox(QStringLiteral("Show statistics on toolbar"), "chkShowStats", this);
  lblMoveToFolder = new QLabel(QStringLiteral("Spam is currently being moved to the following folder:"), this);
  lblMoveToFolder->setObjectName(QStringLiteral("lblMoveToFolder"));
  txtSpamFolder = new QLineEdit(this);
  txtSpamFolder->setObjectName(QStringLiteral("txtSpamFolder"));
  txtSpamFolder->setReadOnly(true);
  cmdSelectSpamFolder = namedButton(QStringLiteral("&Modify..."), "cmdSelectSpamFolder", this);
  lblImport = new QLabel(QStringLiteral("Import contacts from your Outlook address book into your SafeList"), this);
  lblImport->setObjectName(QStringLiteral("lblImport"));
  lblImport->setWordWrap(true);
  cmdImport = namedButton(QStringLiteral("&Import..."), "cmdImport", this);
  cmdOK = namedButton(QStringLiteral("OK"), "cmdOK", this);
  cmdOK->setDefault(true);
  cmdCancel = namedButton(QStringLiteral("Cancel"), "cmdCancel", this);

  auto* options = new QGridLayout;
  options->addWidget(chkAutoCheck, 0, 0);
  options->addWidget(cmdFolders, 0, 1);
  options->addWidget(chkAutoRead, 1, 0);
  options->addWidget(chkAlertNewSpam, 2, 0);
  options->addWidget(chkDisplayReportConfirm, 3, 0);
  options->addWidget(chkShowStats, 4, 0);
  options->setColumnStretch(0, 1);
  auto* folder = new QHBoxLayout;
  folder->addWidget(txtSpamFolder, 1);
  folder->addWidget(cmdSelectSpamFolder);
  auto* import = new QHBoxLayout;
  import->addWidget(lblImport, 1);
  import->addWidget(cmdImport);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdOK);
  buttons->addWidget(cmdCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(options);
  layout->addSpacing(8);
  layout->addWidget(lblMoveToFolder);
  layout->addLayout(folder);
  layout->addSpacing(8);
  layout->addLayout(import);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  setMinimumWidth(400);

  // toggled also fires for setChecked from code, so a change made by Load updates cmdFolders
  // through this connection.
  connect(chkAutoCheck, &QCheckBox::toggled, this, &frmConfig::chkAutoCheck_Click);
  connect(cmdFolders, &QPushButton::clicked, this, &frmConfig::cmdFolders_Click);
  connect(cmdSelectSpamFolder, &QPushButton::clicked, this, &frmConfig::cmdSelectSpamFolder_Click);
  connect(cmdImport, &QPushButton::clicked, this, &frmConfig::cmdImport_Click);
  connect(cmdOK, &QPushButton::clicked, this, &frmConfig::cmdOK_Click);
  connect(cmdCancel, &QPushButton::clicked, this, &frmConfig::cmdCancel_Click);
  Load();
}

void frmConfig::Load() {
  trap(kForm, "Load", [&] {
    // Only the BRWL edition changes the title; any other edition keeps the title set in the
    // constructor.
    if (need(settings::getCustomVersionName()) == suite::kEditionBRWL)
      setWindowTitle(QStringLiteral("Brightwall - Powered by Ostrella"));
    // ShowStats is stored as "0"/"1" and the others as "True"/"False". Each box is ticked unless
    // the stored text is exactly its off value, so an unset value shows ticked. HideReportMessage
    // is inverted: the box means "show", so it is unticked only on "True".
    chkShowStats->setChecked(setting(settings::ShowStats) != "0");
    chkAutoRead->setChecked(setting(settings::AutoRead) != "False");
    chkAutoCheck->setChecked(setting(settings::AutoCheck) != "False");
    chkAutoCheck_Click();  // also when the box did not change
    chkAlertNewSpam->setChecked(setting(settings::AlertNewSpamFound) != "False");
    chkDisplayReportConfirm->setChecked(setting(settings::HideReportMessage) != "True");
    // Stored as name "^" entry identifier. For example, "Junk^00AB^x" shows Junk and keeps 00AB as
    // the tag, and text after a second caret is dropped. With no caret the whole value is the name
    // and the tag is empty.
    const std::string spamFolder = setting(settings::SpamFolder);
    if (!spamFolder.empty()) {
      const auto caret = spamFolder.find('^');
      txtSpamFolder->setText(toQString(std::string_view(spamFolder).substr(0, caret)));
      txtSpamFolderTag_.clear();
      if (caret != std::string::npos) {
        const std::string_view rest = std::string_view(spamFolder).substr(caret + 1);
        txtSpamFolderTag_ = toQString(rest.substr(0, rest.find('^')));
      }
    } else {
      // With no tag, cmdOK skips SpamFolder, so this default is not written back until the user
      // picks a folder.
      txtSpamFolder->setText(QStringLiteral("Spam"));
      txtSpamFolderTag_.clear();
    }
  });
}

void frmConfig::chkAutoCheck_Click() {
  trap(kForm, "chkAutoCheck", [&] { cmdFolders->setEnabled(chkAutoCheck->isChecked()); });
}

void frmConfig::cmdSelectSpamFolder_Click() {
  trap(kForm, "cmdSelectSpamFolder", [&] {
    // Name and EntryID are both read before either field is set, so if either read fails, the box
    // and the tag both stay as they were.
    const Variant picked = callOn(mapiNamespaceOf(mobjOutlook), "PickFolder");
    if (!isObject(picked)) return;  // closed without a choice
    const QString name = toQString(textOf(callOn(picked, "Name")));
    const QString entryId = toQString(textOf(callOn(picked, "EntryID")));
    txtSpamFolder->setText(name);
    txtSpamFolderTag_ = entryId;
  });
}

void frmConfig::cmdOK_Click() {
  trap(kForm, "cmdOK", [&] {
    save(settings::ShowStats, chkShowStats->isChecked() ? "1" : "0");
    save(settings::AutoRead, chkAutoRead->isChecked() ? "True" : "False");
    save(settings::AutoCheck, chkAutoCheck->isChecked() ? "True" : "False");
    cmdFolders->setEnabled(chkAutoCheck->isChecked());
    // Saved inverted: a ticked confirmation box is stored as HideReportMessage "False".
    save(settings::HideReportMessage, chkDisplayReportConfirm->isChecked() ? "False" : "True");
    save(settings::AlertNewSpamFound, chkAlertNewSpam->isChecked() ? "True" : "False");
    // Written only when there is both a name and an entry identifier, joined by "^" in the form
    // Load splits.
    if (!txtSpamFolder->text().isEmpty() && !txtSpamFolderTag_.isEmpty())
      save(settings::SpamFolder, toStdString(txtSpamFolder->text() + QLatin1Char('^') + txtSpamFolderTag_));
    // Reached only when every save succeeded; a failing save leaves the dialog open.
    close();
  });
}

void frmConfig::cmdCancel_Click() {
  trap(kForm, "cmdCancel", [&] { close(); });
}

// Shown modal on the stack with this dialog as parent. Its result is ignored, because frmFolders
// saves AutoFolders from its own OK.
void frmConfig::cmdFolders_Click() {
  trap(kForm, "cmdFolders", [&] {
    frmFolders folders(mobjOutlook, this);
    folders.exec();
  });
}

// parentWidget() may be null, which makes the import window top-level; WA_DeleteOnClose frees it
// when it closes.
void frmConfig::cmdImport_Click() {
  // This handler has always logged under the Folders button's tag.
  trap(kForm, "cmdFolders", [&] {
    // Not a child of this dialog: the import may outlive it.
    auto* import = new frmRegisterOptions(mobjOutlook, parentWidget());
    import->setAttribute(Qt::WA_DeleteOnClose);
    import->show();
  });
}

}  // namespace ostrella::outlook::forms
