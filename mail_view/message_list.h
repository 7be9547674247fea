// message_list.h - the messages of one folder as rows (From, Subject,
// Received; unread ones in bold), read through the store's Items and the
// safe item wrapper, with several rows selectable.
#pragma once

#include <QHash>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "mail_store/objects.h"

namespace ostrella::mailview {

class MessageList : public QTreeWidget {
  Q_OBJECT

 public:
  enum Column { kFrom = 0, kSubject = 1, kReceived = 2 };

  explicit MessageList(QWidget* parent = nullptr);

  // Shows the messages of `folder` (nothing for nullptr).
  void setFolder(std::shared_ptr<mailstore::MailFolder> folder);
  const std::shared_ptr<mailstore::MailFolder>& folder() const { return folder_; }
  // Reads the folder again; rebuilds the rows only when its messages (or
  // their flags) changed, keeping the selected messages selected.
  void reload();
  // The items of the selected rows, in row order.
  std::vector<std::shared_ptr<mailstore::MailItem>> selectedMessages() const;
  // The item of row `row` (from 0), or nullptr.
  std::shared_ptr<mailstore::MailItem> messageAt(int row) const;

 private:
  std::shared_ptr<mailstore::MailFolder> folder_;
  std::vector<std::shared_ptr<mailstore::MailItem>> items_;  // by row
  std::vector<std::string> shown_;  // file names of the rows
  struct Texts {
    QString from, subject;
  };
  QHash<QString, Texts> texts_;  // by unique name, for the rows shown
};

// The message's text for the preview: Body, or the HTML body as plain text
// when the message has no plain part; a moved message gives its error.
QString previewText(mailstore::MailItem& item);

}  // namespace ostrella::mailview
