// The notice a later start shows once the bridge has made the Spam folder.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace ostrella::control {

class frmSpamFolderCreated : public QDialog {
  Q_OBJECT

 public:
  // Not modal; deletes itself when closed.
  explicit frmSpamFolderCreated(QWidget* parent = nullptr);

  // Closes (unloads) the notice.
  void cmdClose_Click();

  QLabel* lblMessage = nullptr;
  QLabel* lblNote = nullptr;
  QPushButton* cmdClose = nullptr;
};

}  // namespace ostrella::control
