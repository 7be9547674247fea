// frmConfig: the add-in's settings (automatic checking and its folders,
// marking spam read, the spam alert, the report confirmation, the
// statistics button, the Spam folder) and the way to the safe-list import.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/automation.h"

namespace ostrella::outlook::forms {

class frmConfig : public QDialog {
  Q_OBJECT

 public:
  // Builds the dialog for the mail program `application` and loads it.
  explicit frmConfig(automation::ObjectRef application, QWidget* parent = nullptr);

  // Boxes and Spam folder from the settings; unset values show ticked boxes.
  void Load();
  // Lets the user pick the Spam folder; nothing is saved yet.
  void cmdSelectSpamFolder_Click();
  // Saves every setting of the dialog in its fixed order, then closes.
  void cmdOK_Click();
  // Closes without saving.
  void cmdCancel_Click();
  // "&Folders..." is usable only while automatic checking is on.
  void chkAutoCheck_Click();
  // Opens frmFolders (modal).
  void cmdFolders_Click();
  // Opens frmRegisterOptions (not modal).
  void cmdImport_Click();

  // The Spam folder's entry identifier (the text box's tag).
  QString spamFolderTag() const { return txtSpamFolderTag_; }

  automation::ObjectRef mobjOutlook;

  QCheckBox* chkAutoCheck = nullptr;
  QPushButton* cmdFolders = nullptr;
  QCheckBox* chkAutoRead = nullptr;
  QCheckBox* chkAlertNewSpam = nullptr;
  QCheckBox* chkDisplayReportConfirm = nullptr;
  QCheckBox* chkShowStats = nullptr;
  QLabel* lblMoveToFolder = nullptr;
  QLineEdit* txtSpamFolder = nullptr;
  QPushButton* cmdSelectSpamFolder = nullptr;
  QLabel* lblImport = nullptr;
  QPushButton* cmdImport = nullptr;
  QPushButton* cmdOK = nullptr;
  QPushButton* cmdCancel = nullptr;

 private:
  QString txtSpamFolderTag_;
};

}  // namespace ostrella::outlook::forms
