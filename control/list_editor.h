// What the three list pages share: a list box kept in step with one stored
// list, and the Add, Edit, Remove and Remove All actions on it. Items hold
// the stored bytes of their entry, so an entry that is not valid UTF-8 is
// still found and removed exactly.
#pragma once

#include <QListWidget>
#include <QObject>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "common/registry_layout.h"

namespace ostrella::control {

// The texts and log tags of one list page.
struct ListTexts {
  QString page;              // the form's name, the middle of its log tags
  QString loadProcedure;     // "loadWhiteList"
  QString addCaption;        // "Ostrella - Add to SafeList"
  QString editCaption;       // empty: the page has no Edit
  QString removeAllQuestion; // empty: the page has no Remove All
};

class ListEditor : public QObject {
  Q_OBJECT

 public:
  // Edits `list` in `box`; `page` is the dialogs' and boxes' parent.
  ListEditor(QWidget* page, QListWidget* box, const Setting& list, ListTexts texts);

  // Fills the list box from the stored list, empty pieces too.
  void load();
  // Asks for an entry and appends it, unless the list box shows it already
  // (exact case) or the dialog was cancelled.
  void add();
  // Asks for the selected entry's new text and replaces every stored copy;
  // nothing selected shows "Please select an item to edit".
  void edit();
  // Removes every stored copy of the selected entry without a question;
  // nothing selected shows "Please select an item to remove".
  void remove();
  // On Yes to the page's question, removes the entries the list box shows.
  void removeAll();

  // The stored bytes of every item, in order.
  std::vector<std::string> entries() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void logFailure(const QString& procedure, const std::string& message) const;
  void append(const std::string& entry);
  bool boxHolds(const std::string& entry) const;

  QWidget* page_;
  QListWidget* box_;
  Setting list_;
  ListTexts texts_;
};

// The bytes an item stands for.
std::string itemEntry(const QListWidgetItem* item);

}  // namespace ostrella::control
