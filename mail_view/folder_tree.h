// folder_tree.h - the store's folders as a Qt tree: the window's folder pane
// and the folder picker show the same tree (Inbox first, then the folders at
// the top of the store, each with its subfolders).
#pragma once

#include <QDialog>
#include <QTreeWidget>

#include <memory>
#include <string>

#include "mail_store/objects.h"

namespace ostrella::mailview {

// A tree of the folders of one store; each row knows its folder.
class FolderTree : public QTreeWidget {
  Q_OBJECT

 public:
  explicit FolderTree(std::shared_ptr<const mailstore::StoreConfig> store, QWidget* parent = nullptr);

  // Reads the store's folders again; rebuilds the rows only when the set of
  // folders changed, keeping the selected folder selected.
  void reload();
  // The folder of the selected row, or nullptr.
  std::shared_ptr<mailstore::MailFolder> selectedFolder() const;
  // Selects the row of the folder with `entryId`; false when there is none.
  bool selectFolder(const std::string& entryId);
  // The row of the folder with `entryId`, or nullptr.
  QTreeWidgetItem* rowOf(const std::string& entryId) const;
  // The folder of `row`, or nullptr.
  std::shared_ptr<mailstore::MailFolder> folderOf(const QTreeWidgetItem* row) const;

 private:
  std::shared_ptr<const mailstore::StoreConfig> store_;
  QStringList shown_;  // directory names of the rows, in tree order
};

// The modal dialog PickFolder shows: the folder tree with OK and Cancel.
class FolderPickerDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FolderPickerDialog(std::shared_ptr<const mailstore::StoreConfig> store, QWidget* parent = nullptr);
  FolderTree* tree() const { return tree_; }
  // The folder chosen with OK, or nullptr.
  std::shared_ptr<mailstore::MailFolder> chosen() const { return chosen_; }

 private:
  FolderTree* tree_;
  std::shared_ptr<mailstore::MailFolder> chosen_;
};

// Shows the picker modally over `parent`; the folder chosen with OK, or
// nullptr when cancelled. Runs on the GUI thread.
std::shared_ptr<mailstore::MailFolder> pickFolder(std::shared_ptr<const mailstore::StoreConfig> store,
                                                  QWidget* parent = nullptr);

}  // namespace ostrella::mailview
