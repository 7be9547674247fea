// The Configure page of the main window: the protected addresses (the
// primary one, and the secondary list with Add and Remove) and two
// switches saved by Apply.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include "control/list_editor.h"

namespace ostrella::control {

class frmConfigure : public QWidget {
  Q_OBJECT

 public:
  // Builds the page and loads it (Load).
  explicit frmConfigure(QWidget* parent = nullptr);

  // Labels and switches from the settings, then the secondary list.
  void Load();
  // Reads "SeconaryEmailList" into the list box again.
  void loadSecondaryList() { editor_->load(); }
  // Saves the two switches; the list is saved at each edit.
  void cmdApplyChanges_Click();

  ListEditor& editor() { return *editor_; }

  QLabel* lblHeader = nullptr;
  QLabel* lblText1 = nullptr;
  QLabel* lblText2 = nullptr;
  QGroupBox* fraProtected = nullptr;
  QLabel* lblPrimary = nullptr;
  QLabel* lblPrimaryAddress = nullptr;
  QLabel* lblSecondary = nullptr;
  QListWidget* lstSecondary = nullptr;
  QPushButton* cmdAdd = nullptr;
  QPushButton* cmdRemove = nullptr;
  QGroupBox* fraSettings = nullptr;
  QCheckBox* chkOnlySafeSenders = nullptr;
  QCheckBox* chkNotify = nullptr;
  QPushButton* cmdApplyChanges = nullptr;

 private:
  ListEditor* editor_ = nullptr;
};

}  // namespace ostrella::control
