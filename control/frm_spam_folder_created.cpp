// The Spam-folder notice.
#include "control/frm_spam_folder_created.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <exception>

#include "common/log.h"
#include "widgets/cls_load_res_picture.h"

namespace ostrella::control {

// With WA_DeleteOnClose set below, the notice must be created with new and its pointer not used
// after it closes.
frmSpamFolderCreated::frmSpamFolderCreated(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmSpamFolderCreated"));
  setAttribute(Qt::WA_DeleteOnClose);
  // Modeless, so the window that opens it keeps running and accepting input.
  setModal(false);
  setWindowTitle(QStringLiteral("Ostrella - Spam Folder Creation"));
  // The icon is loaded from the "QX" resource of type "ICON".
  setWindowIcon(QIcon(cLoadResPicture::LoadResPicture(QStringLiteral("QX"), QStringLiteral("ICON"))));
  lblMessage = new QLabel(
      QStringLiteral("Ostrella has created a Spam folder for you.  The next time you run Outlook Express, mail "
                     "identified as spam will automatically be moved to this folder."),
      this);
  lblMessage->setObjectName(QStringLiteral("lblMessage"));
  lblNote = new QLabel(QStringLiteral("NOTE: You may have to reboot your PC for this change to take effect."), this);
  lblNote->setObjectName(QStringLiteral("lblNote"));
  for (QLabel* l : {lblMessage, lblNote}) {
    l->setWordWrap(true);
    // Both texts are shown as plain text and wrapped within the fixed width.
    l->setTextFormat(Qt::PlainText);
  }
  cmdClose = new QPushButton(QStringLiteral("&Close"), this);
  cmdClose->setObjectName(QStringLiteral("cmdClose"));
  // Enter anywhere in the notice closes it.
  cmdClose->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblMessage);
  layout->addWidget(lblNote);
  layout->addLayout(buttons);
  setFixedWidth(420);
  connect(cmdClose, &QPushButton::clicked, this, &frmSpamFolderCreated::cmdClose_Click);
}

void frmSpamFolderCreated::cmdClose_Click() {
  try {
    // Because of WA_DeleteOnClose, closing also deletes the dialog, so nothing may touch its
    // members after this call.
    close();
  } catch (const std::exception& e) {
    writeLog("OstrellaControl.frmSpamFolderCreated.cmdClose", e.what());
  }
}

}  // namespace ostrella::control
