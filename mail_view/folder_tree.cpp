// folder_tree.cpp - the store's folder tree and the folder picker.
#include "mail_view/folder_tree.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace ostrella::mailview {

namespace {

using mailstore::MailFolder;

// Each row stores the folder's entry ID, which rowOf searches, and its directory name, from which
// folderOf rebuilds the folder.
constexpr int kEntryIdRole = Qt::UserRole;
constexpr int kDirNameRole = Qt::UserRole + 1;

// A new top folder object for each walk, so each walk reads the store as it is at that moment.
std::shared_ptr<MailFolder> topOf(const std::shared_ptr<const mailstore::StoreConfig>& store) {
  return std::make_shared<MailFolder>(store, MailFolder::Kind::kTop, "");
}

// Every folder below `folder`, depth first, with its depth.
void collect(const std::shared_ptr<MailFolder>& folder, int depth,
             const std::function<void(const std::shared_ptr<MailFolder>&, int)>& out) {
  // The top's direct subfolders get the depth passed in (0 from reload); only the recursion passes
  // depth + 1.
  for (const auto& sub : folder->subfolders()) {
    out(sub, depth);
    collect(sub, depth + 1, out);
  }
}

}  // namespace

FolderTree::FolderTree(std::shared_ptr<const mailstore::StoreConfig> store, QWidget* parent)
    : QTreeWidget(parent), store_(std::move(store)) {
  setObjectName(QStringLiteral("folderTree"));
  setHeaderLabel(tr("Folders"));
  setSelectionMode(QAbstractItemView::SingleSelection);
  reload();
}

void FolderTree::reload() {
  // The Inbox's directory name is "", so each line carries its depth too.
  QStringList dirs;
  // A first walk only fingerprints the store as "depth:dirName" lines; the Inbox, whose directory
  // name is "", gives "0:".
  collect(topOf(store_), 0, [&](const std::shared_ptr<MailFolder>& f, int depth) {
    dirs << QString::number(depth) + QLatin1Char(':') + QString::fromStdString(f->dirName());
  });
  // The row-count check also rebuilds a tree that was emptied elsewhere, even when the folders
  // match.
  if (dirs == shown_ && topLevelItemCount() > 0) return;
  shown_ = dirs;

  // The selection is taken before clear() and restored by entry ID afterwards; the blocker lasts
  // to the end of the function, so neither the rebuild nor the restored selection raises
  // itemSelectionChanged.
  const auto selected = selectedFolder();
  const QSignalBlocker block(this);
  clear();
  std::vector<QTreeWidgetItem*> parents;
  collect(topOf(store_), 0, [&](const std::shared_ptr<MailFolder>& f, int depth) {
    // parents[d] holds the last row seen at depth d; resizing to `depth` drops deeper entries, so
    // back() is the row one level up. For example, depth 1 after depth 2 resizes to 1 and attaches
    // to the depth-0 row. Depth-first order puts each parent before its children.
    parents.resize(static_cast<std::size_t>(depth));
    auto* row = depth == 0 ? new QTreeWidgetItem(this) : new QTreeWidgetItem(parents.back());
    row->setText(0, QString::fromStdString(f->name()));
    row->setData(0, kEntryIdRole, QString::fromStdString(f->entryId()));
    row->setData(0, kDirNameRole, QString::fromStdString(f->dirName()));
    parents.push_back(row);
  });
  expandAll();
  if (selected) selectFolder(selected->entryId());
}

// Builds a new MailFolder of kind kMail from the row's stored directory name, not the object the
// walk read.
std::shared_ptr<MailFolder> FolderTree::folderOf(const QTreeWidgetItem* row) const {
  if (!row) return nullptr;
  return std::make_shared<MailFolder>(store_, MailFolder::Kind::kMail,
                                      row->data(0, kDirNameRole).toString().toStdString());
}

std::shared_ptr<MailFolder> FolderTree::selectedFolder() const {
  const auto rows = selectedItems();
  return rows.isEmpty() ? nullptr : folderOf(rows.first());
}

QTreeWidgetItem* FolderTree::rowOf(const std::string& entryId) const {
  const QString id = QString::fromStdString(entryId);
  // QTreeWidgetItemIterator needs a non-const tree; entry IDs compare case-insensitively, and the
  // first match in tree order wins.
  for (QTreeWidgetItemIterator it(const_cast<FolderTree*>(this)); *it; ++it) {
    if ((*it)->data(0, kEntryIdRole).toString().compare(id, Qt::CaseInsensitive) == 0) return *it;
  }
  return nullptr;
}

bool FolderTree::selectFolder(const std::string& entryId) {
  QTreeWidgetItem* row = rowOf(entryId);
  if (!row) return false;
  // The row is made both current and selected, so keyboard focus and selectedFolder() agree.
  setCurrentItem(row);
  row->setSelected(true);
  return true;
}

FolderPickerDialog::FolderPickerDialog(std::shared_ptr<const mailstore::StoreConfig> store, QWidget* parent)
    : QDialog(parent), tree_(new FolderTree(std::move(store), this)) {
  setObjectName(QStringLiteral("folderPicker"));
  setWindowTitle(tr("Select Folder"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  // OK starts disabled and then follows the selection, so OK accepts only with a folder selected;
  // a double-click accepts only when a row is selected.
  ok->setEnabled(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Folders:"), this));
  layout->addWidget(tree_);
  layout->addWidget(buttons);
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this, ok] { ok->setEnabled(tree_->selectedFolder() != nullptr); });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (tree_->selectedFolder()) accept();
  });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // chosen_ is set on accept so it can be read after exec() returns; Cancel leaves it nullptr.
  connect(this, &QDialog::accepted, this, [this] { chosen_ = tree_->selectedFolder(); });
  resize(320, 360);
}

// exec() runs a nested event loop; the dialog lives on the stack and is destroyed on return.
std::shared_ptr<MailFolder> pickFolder(std::shared_ptr<const mailstore::StoreConfig> store, QWidget* parent) {
  FolderPickerDialog dialog(std::move(store), parent);
  if (dialog.exec() != QDialog::Accepted) return nullptr;
  return dialog.chosen();
}

}  // namespace ostrella::mailview
