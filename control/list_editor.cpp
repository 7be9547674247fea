// The list pages' actions.
#include "control/list_editor.h"

#include <QKeyEvent>
#include <exception>

#include "common/log.h"
#include "control/frm_add_edit_list.h"
#include "control/list_edit.h"
#include "control/registry_calls.h"
#include "widgets/message_box.h"

namespace ostrella::control {

namespace {

// Display text for stored bytes; bytes that are not valid UTF-8 may show altered, which is why
// each item also keeps the raw bytes under Qt::UserRole.
QString shownText(const std::string& entry) { return QString::fromUtf8(entry.data(), qsizetype(entry.size())); }
std::string typedEntry(const QString& text) { return text.toUtf8().toStdString(); }

void tell(QWidget* parent, const QString& text) {
  MessageBox::show(parent, QMessageBox::NoIcon, QStringLiteral("Ostrella"), text);
}

}  // namespace

// Reads the bytes that append stored under Qt::UserRole rather than the shown text, so comparisons
// with stored entries stay byte-exact even when the display differs.
std::string itemEntry(const QListWidgetItem* item) { return item->data(Qt::UserRole).toByteArray().toStdString(); }

// Single selection keeps Edit and Remove to one current item; the filter lets Delete and Enter in
// the box reach remove and edit. Parented to the page, the editor is deleted with it.
ListEditor::ListEditor(QWidget* page, QListWidget* box, const Setting& list, ListTexts texts)
    : QObject(page), page_(page), box_(box), list_(list), texts_(std::move(texts)) {
  box_->setSelectionMode(QAbstractItemView::SingleSelection);
  box_->installEventFilter(this);
}

// Gives tags such as "OstrellaControl.frmSafeList.cmdAdd".
void ListEditor::logFailure(const QString& procedure, const std::string& message) const {
  writeLog("OstrellaControl." + typedEntry(texts_.page) + "." + typedEntry(procedure), message);
}

void ListEditor::append(const std::string& entry) {
  auto* item = new QListWidgetItem(shownText(entry), box_);
  item->setData(Qt::UserRole, QByteArray::fromStdString(entry));
}

// A linear, byte-exact and case-sensitive scan of every item.
bool ListEditor::boxHolds(const std::string& entry) const {
  for (int i = 0; i < box_->count(); ++i)
    if (itemEntry(box_->item(i)) == entry) return true;
  return false;
}

std::vector<std::string> ListEditor::entries() const {
  std::vector<std::string> all;
  for (int i = 0; i < box_->count(); ++i) all.push_back(itemEntry(box_->item(i)));
  return all;
}

// Clearing first keeps a reload from doubling items; if reading throws, the failure is logged and
// the box keeps whatever was appended before it.
void ListEditor::load() {
  try {
    box_->clear();
    for (const auto& piece : listPieces(getString(list_))) append(piece);
    box_->update();
  } catch (const std::exception& e) {
    logFailure(texts_.loadProcedure, e.what());
  }
}

void ListEditor::add() {
  try {
    const QString typed = frmAddEditList::ask(page_, texts_.addCaption, QString());
    // An empty answer counts as cancel, so Add can never store an empty entry, although load can
    // show one.
    if (typed.isEmpty()) return;  // cancelled
    const std::string entry = typedEntry(typed);
    // An entry already shown is neither stored again nor shown twice.
    if (boxHolds(entry)) return;
    // One transaction: an entry another program added since the page loaded
    // stays, and one it added equal to this one is not doubled.
    if (Status saved = addStoredEntry(list_, entry); !saved) {
      logFailure(QStringLiteral("cmdAdd"), saved.error().message);
      return;
    }
    append(entry);
    // The new item becomes the current one.
    box_->setCurrentRow(box_->count() - 1);
  } catch (const std::exception& e) {
    logFailure(QStringLiteral("cmdAdd"), e.what());
  }
}

void ListEditor::edit() {
  try {
    QListWidgetItem* selected = box_->currentItem();
    if (!selected || !selected->isSelected()) {
      tell(page_, QStringLiteral("Please select an item to edit"));
      return;
    }
    const std::string old = itemEntry(selected);
    const QString shown = selected->text();
    const QString typed = frmAddEditList::ask(page_, texts_.editCaption, shown);
    // Unchanged text or an empty answer leaves both the box and the stored list alone.
    if (typed == shown || typed.isEmpty()) return;
    const std::string now = typedEntry(typed);
    // A new text that is already shown drops the edit, so Edit never makes two items equal.
    if (boxHolds(now)) return;
    // The store is written first; the box changes only once that succeeded, so a failed save
    // leaves the box as it was.
    if (Status saved = replaceStoredEntry(list_, old, now); !saved) {
      logFailure(QStringLiteral("cmdEdit"), saved.error().message);
      return;
    }
    // Every stored copy changed, so every item showing one does too.
    for (int i = 0; i < box_->count(); ++i) {
      QListWidgetItem* item = box_->item(i);
      if (itemEntry(item) != old) continue;
      item->setText(typed);
      item->setData(Qt::UserRole, QByteArray::fromStdString(now));
    }
  } catch (const std::exception& e) {
    logFailure(QStringLiteral("cmdEdit"), e.what());
  }
}

void ListEditor::remove() {
  try {
    QListWidgetItem* selected = box_->currentItem();
    if (!selected || !selected->isSelected()) {
      tell(page_, QStringLiteral("Please select an item to remove"));
      return;
    }
    const std::string entry = itemEntry(selected);
    if (Status saved = removeStoredEntries(list_, {entry}); !saved) {
      logFailure(QStringLiteral("cmdRemove"), saved.error().message);
      return;
    }
    // Every stored copy went, so no item may still show one.
    const int row = box_->row(selected);
    for (int i = box_->count() - 1; i >= 0; --i)
      if (itemEntry(box_->item(i)) == entry) delete box_->takeItem(i);
    // For example, removing row 3 of 4 items leaves 3, and min(3, 2) selects row 2, the new last
    // item.
    if (box_->count() > 0) box_->setCurrentRow(std::min(row, box_->count() - 1));
  } catch (const std::exception& e) {
    logFailure(QStringLiteral("cmdRemove"), e.what());
  }
}

void ListEditor::removeAll() {
  try {
    const auto answer = MessageBox::show(page_, QMessageBox::Question, QStringLiteral("Ostrella"),
                                         texts_.removeAllQuestion, QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    // The entries the user saw and agreed to remove; one another program
    // added since the page loaded was never shown and stays.
    if (Status saved = removeStoredEntries(list_, entries()); !saved) {
      logFailure(QStringLiteral("cmdRemoveAll"), saved.error().message);
      return;
    }
    // The box is cleared only after the store succeeded.
    box_->clear();
  } catch (const std::exception& e) {
    logFailure(QStringLiteral("cmdRemoveAll"), e.what());
  }
}

// Returning true consumes the key; Enter edits only on pages with an Edit caption, and every other
// event goes on to QObject's handling.
bool ListEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == box_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Delete) {
      remove();
      return true;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !texts_.editCaption.isEmpty()) {
      edit();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace ostrella::control
