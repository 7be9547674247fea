// The two small dialogs: frmCleanseOptions (which mail "Clean Mailbox Now"
// checks) and frmSpamReported (the note after a report).
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

namespace ostrella::outlook::forms {

class frmCleanseOptions : public QDialog {
  Q_OBJECT

 public:
  // Modal; "All Mail" is selected and mbolContinueCleanse false at load.
  explicit frmCleanseOptions(QWidget* parent = nullptr);

  // Records the choice, sets mbolContinueCleanse and closes.
  void cmdClean_Click();
  // Clears mbolContinueCleanse and closes.
  void cmdCancel_Click();

  bool mbolOnlyUnread = false;
  bool mbolContinueCleanse = false;

  QLabel* lblInstructions = nullptr;
  QRadioButton* optAllMail = nullptr;
  QRadioButton* optUnreadMail = nullptr;
  QPushButton* cmdClean = nullptr;
  QPushButton* cmdCancel = nullptr;
};

class frmSpamReported : public QDialog {
  Q_OBJECT

 public:
  // Not modal.
  explicit frmSpamReported(QWidget* parent = nullptr);

  // Saves HideReportMessage = "True" when the box is ticked (never
  // "False"), then closes.
  void cmdOK_Click();

  QLabel* lblMessage = nullptr;
  QCheckBox* chkHideMessage = nullptr;
  QPushButton* cmdOK = nullptr;
};

}  // namespace ostrella::outlook::forms
