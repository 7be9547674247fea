// frmRegisterOptions: imports the addresses of the user's contacts and of
// the people the user has written to into the safe list ("WhiteList").
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <string>
#include <vector>

#include "platform/automation.h"

namespace ostrella::outlook::forms {

class frmRegisterOptions : public QDialog {
  Q_OBJECT

 public:
  // Builds the dialog for the mail program `application`; both boxes ticked.
  explicit frmRegisterOptions(automation::ObjectRef application, QWidget* parent = nullptr);

  // Runs the ticked imports, says how they ended, and closes.
  void cmdNext_Click();
  // Sets the cancel flag (a running import stops at its next item) and
  // closes.
  void cmdCancel_Click();
  // Merges the first address of every contact into the safe list.
  void addContactsToWhitelist();
  // Merges every recipient of every sent message into the safe list.
  void addSentToWhitelist();

  // Whether an import is running (its loop lets window messages run).
  bool importing() const { return importing_; }

  automation::ObjectRef mobjOutlook;
  bool mbolCancel = false;

  QLabel* lblHeader = nullptr;
  QLabel* lblHeader2 = nullptr;
  QGroupBox* grpSafeOptions = nullptr;
  QCheckBox* chkImportContacts = nullptr;
  QCheckBox* chkImportSent = nullptr;
  QLabel* lblStatus = nullptr;
  QProgressBar* prgImport = nullptr;
  QPushButton* cmdNext = nullptr;
  QPushButton* cmdCancel = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void startBar(int count, const QString& status);
  void stepBar();
  // Merges `found` into the stored list in one transaction.
  void saveWhiteList(const std::vector<std::string>& found);

  bool importing_ = false;
};

}  // namespace ostrella::outlook::forms
