// The safe-list and blocked-list pages of the main window: a header, two
// lines of explanation, the list and its four buttons. Each page loads its
// list when it is made; every edit is saved at once.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include "control/list_editor.h"

namespace ostrella::control {

// The layout both list pages share.
class ListPage : public QWidget {
  Q_OBJECT

 public:
  QLabel* lblHeader = nullptr;
  QLabel* lblText1 = nullptr;
  QLabel* lblText2 = nullptr;
  QPushButton* cmdAdd = nullptr;
  QPushButton* cmdEdit = nullptr;
  QPushButton* cmdRemove = nullptr;
  QPushButton* cmdRemoveAll = nullptr;

  ListEditor& editor() { return *editor_; }

 protected:
  // Builds the page for `list` shown in a list box named `listName`.
  ListPage(QWidget* parent, const char* pageName, const char* listName, const Setting& list, ListTexts texts,
           const QString& header, const QString& text1, const QString& text2);
  QListWidget* list_ = nullptr;

 private:
  ListEditor* editor_ = nullptr;
};

class frmSafeList : public ListPage {
  Q_OBJECT

 public:
  explicit frmSafeList(QWidget* parent = nullptr);
  // Reads "WhiteList" into the list box again.
  void loadWhiteList() { editor().load(); }
  QListWidget* lstWhiteList = nullptr;
};

class frmBlockedList : public ListPage {
  Q_OBJECT

 public:
  explicit frmBlockedList(QWidget* parent = nullptr);
  // Reads "BlackList" into the list box again.
  void loadBlockedList() { editor().load(); }
  QListWidget* lstBlockedList = nullptr;
};

// The page's header face, shared with the Configure page.
QFont pageHeaderFont();
// A wrapped plain-text label for the pages' explanations.
QLabel* explanationLabel(const QString& text, const char* name, QWidget* parent);

}  // namespace ostrella::control
