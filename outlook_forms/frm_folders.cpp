// frmFolders.
#include "outlook_forms/frm_folders.h"

#include <QGridLayout>

#include "common/settings.h"
#include "outlook_forms/form_support.h"
#include "platform/ascii.h"

namespace ostrella::outlook::forms {

namespace {
constexpr std::string_view kForm = "frmFolders";
}  // namespace

// Modal, and Load fills the list before the caller shows it with exec().
frmFolders::frmFolders(automation::ObjectRef application, QWidget* parent)
    : QDialog(parent), mobjOutlook(std::move(application)) {
  setObjectName(QStringLiteral("frmFolders"));
  setModal(true);
  setWindowTitle(QStringLiteral("Ostrella - Auto Scan Folders"));
  applyDialogLook(this);
  lstFolders = new QListWidget(this);
  lstFolders->setObjectName(QStringLiteral("lstFolders"));
  cmdAdd = namedButton(QStringLiteral("&Add"), "cmdAdd", this);
  cmdRemove = namedButton(QStringLiteral("&Remove"), "cmdRemove", this);
  cmdOK = namedButton(QStringLiteral("OK"), "cmdOK", this);
  cmdOK->setDefault(true);
  cmdCancel = namedButton(QStringLiteral("Cancel"), "cmdCancel", this);
  auto* layout = new QGridLayout(this);
  layout->addWidget(lstFolders, 0, 0, 5, 1);
  layout->addWidget(cmdAdd, 0, 1);
  layout->addWidget(cmdRemove, 1, 1);
  layout->setRowStretch(2, 1);
  layout->addWidget(cmdOK, 3, 1);
  layout->addWidget(cmdCancel, 4, 1);
  layout->setColumnStretch(0, 1);
  resize(360, 220);

  connect(cmdAdd, &QPushButton::clicked, this, &frmFolders::cmdAdd_Click);
  connect(cmdRemove, &QPushButton::clicked, this, &frmFolders::cmdRemove_Click);
  connect(cmdOK, &QPushButton::clicked, this, &frmFolders::cmdOK_Click);
  connect(cmdCancel, &QPushButton::clicked, this, &frmFolders::cmdCancel_Click);
  Load();
}

// AutoFolders holds entries separated by "~", each being name "^" entry identifier. For example,
// "Inbox^11~News^22" gives the rows Inbox (tag 11) and News (tag 22). An empty setting gives no
// rows.
void frmFolders::Load() {
  trap(kForm, "Load", [&] {
    const std::string folders = need(settings::getString(settings::AutoFolders));
    if (folders.empty()) return;
    for (std::string_view entry : ascii::split(folders, '~')) {
      const auto fields = ascii::split(entry, '^');
      // An entry without a caret becomes a row with an empty tag; fields after the second are
      // ignored.
      auto* row = new QListWidgetItem(toQString(fields.empty() ? std::string_view() : fields[0]), lstFolders);
      row->setData(kTagRole, toQString(fields.size() >= 2 ? fields[1] : std::string_view()));
    }
  });
}

void frmFolders::cmdAdd_Click() {
  trap(kForm, "cmdAdd", [&] {
    // A folder already listed under the same entry identifier is skipped without a message, so no
    // folder is listed twice. Name is read only after that check.
    const Variant picked = callOn(mapiNamespaceOf(mobjOutlook), "PickFolder");
    if (!isObject(picked)) return;  // closed without a choice
    const QString entryId = toQString(textOf(callOn(picked, "EntryID")));
    if (checkForFolder(entryId)) return;
    auto* row = new QListWidgetItem(toQString(textOf(callOn(picked, "Name"))), lstFolders);
    row->setData(kTagRole, entryId);
    lstFolders->update();
  });
}

// Compares tags exactly, case included, and stops at the first match. If the trap catches a
// failure, the result is what was found so far, false if nothing.
bool frmFolders::checkForFolder(const QString& strEntryID) {
  bool found = false;
  trap(kForm, "checkForFolder", [&] {
    for (int i = 0; i < lstFolders->count() && !found; ++i)
      found = lstFolders->item(i)->data(kTagRole).toString() == strEntryID;
  });
  return found;
}

void frmFolders::cmdRemove_Click() {
  trap(kForm, "cmdRemove", [&] {
    // currentRow is -1 when no row is current, and then Remove does nothing.
    const int row = lstFolders->currentRow();
    if (row < 0) return;
    // takeItem hands ownership of the removed item to the caller, so it is deleted here.
    delete lstFolders->takeItem(row);
    lstFolders->update();
  });
}

void frmFolders::cmdOK_Click() {
  trap(kForm, "cmdOK", [&] {
    // Rebuilds the string Load reads: rows in list order, with "~" only between rows. An empty
    // list saves an empty AutoFolders, which Load reads as no folders.
    QString text;
    for (int i = 0; i < lstFolders->count(); ++i) {
      const QListWidgetItem* row = lstFolders->item(i);
      if (i > 0) text += QLatin1Char('~');
      text += row->text() + QLatin1Char('^') + row->data(kTagRole).toString();
    }
    // Saved before accept(); if saving fails, the trap ends the handler and the dialog stays open.
    need(settings::saveString(settings::AutoFolders, toStdString(text)));
    accept();
  });
}

// Rows added or removed live only in this dialog, so closing here leaves AutoFolders as it was.
void frmFolders::cmdCancel_Click() {
  trap(kForm, "cmdCancel", [&] { reject(); });
}

}  // namespace ostrella::outlook::forms
