// frmFolders: the folders that automatic checking watches ("AutoFolders").
#pragma once

#include <QDialog>
#include <QListWidget>
#include <QPushButton>

#include "platform/automation.h"

namespace ostrella::outlook::forms {

class frmFolders : public QDialog {
  Q_OBJECT

 public:
  // The role of a row's entry identifier (its tag).
  static constexpr int kTagRole = Qt::UserRole;

  // Builds the dialog for the mail program `application` and loads the list.
  explicit frmFolders(automation::ObjectRef application, QWidget* parent = nullptr);

  // One row per entry of "AutoFolders" (name "^" identifier, "~" between).
  void Load();
  // Adds the folder the user picks unless it is listed already.
  void cmdAdd_Click();
  // Removes the selected row.
  void cmdRemove_Click();
  // Saves the rows in order as "AutoFolders" and closes.
  void cmdOK_Click();
  // Closes without saving.
  void cmdCancel_Click();
  // Returns whether a row's tag equals `strEntryID`.
  bool checkForFolder(const QString& strEntryID);

  automation::ObjectRef mobjOutlook;

  QListWidget* lstFolders = nullptr;
  QPushButton* cmdAdd = nullptr;
  QPushButton* cmdRemove = nullptr;
  QPushButton* cmdOK = nullptr;
  QPushButton* cmdCancel = nullptr;
};

}  // namespace ostrella::outlook::forms
