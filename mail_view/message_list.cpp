// message_list.cpp - the message list of the mail window.
#include "mail_view/message_list.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHeaderView>
#include <QScrollBar>
#include <QSet>
#include <QTextDocumentFragment>

#include <algorithm>
#include <charconv>

#include "mail_store/maildir.h"
#include "mail_store/safe_items.h"

namespace ostrella::mailview {

namespace {

using automation::ObjectRef;
using automation::Variant;
using mailstore::MailItem;

constexpr int kRowRole = Qt::UserRole;

QString textOf(const Result<Variant>& v) {
  if (!v) return {};
  return QString::fromStdString(v->toString().valueOr(""));
}

// The sender as the safe wrapper reads it (the first address of From).
QString senderOf(const std::shared_ptr<MailItem>& item) {
  ObjectRef safe = mailstore::makeSafeMailItem();
  if (!safe->call("Item", {ObjectRef(item)})) return {};
  return textOf(safe->call("Fields", {mailstore::kTagSenderEmailAddress}));
}

// When the message arrived: the delivery time that starts its unique name,
// else the file's time (a name some other program made up).
QDateTime receivedOf(const MailItem& item) {
  const std::string_view unique = mailstore::maildir::uniquePart(item.file().name);
  long long seconds = 0;
  const auto dot = unique.find('.');
  const auto [end, ec] = std::from_chars(unique.data(), unique.data() + (dot == std::string_view::npos ? unique.size() : dot), seconds);
  if (ec == std::errc() && end == unique.data() + dot && seconds > 0) return QDateTime::fromSecsSinceEpoch(seconds);
  return QFileInfo(QString::fromStdString(item.path().string())).lastModified();
}

}  // namespace

MessageList::MessageList(QWidget* parent) : QTreeWidget(parent) {
  setObjectName(QStringLiteral("messageList"));
  setHeaderLabels({tr("From"), tr("Subject"), tr("Received")});
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAllColumnsShowFocus(true);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(kSubject, QHeaderView::Stretch);
  setColumnWidth(kFrom, 200);
  header()->setSectionResizeMode(kReceived, QHeaderView::ResizeToContents);
}

void MessageList::setFolder(std::shared_ptr<mailstore::MailFolder> folder) {
  folder_ = std::move(folder);
  shown_.clear();
  texts_.clear();
  items_.clear();
  clear();
  reload();
}

void MessageList::reload() {
  // Rows in order of arrival (the store lists new/ before cur/).
  struct Entry {
    QDateTime received;
    std::string name;
    std::shared_ptr<MailItem> item;
  };
  std::vector<Entry> entries;
  if (folder_) {
    mailstore::MailItems view(folder_);
    const std::int64_t count = view.count();
    for (std::int64_t i = 1; i <= count; ++i) {
      auto o = view.item(i);
      if (!o) continue;
      auto item = std::dynamic_pointer_cast<MailItem>(*o);
      if (!item) continue;
      entries.push_back({receivedOf(*item), item->file().relativePath(), std::move(item)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.received != b.received) return a.received < b.received;
    return mailstore::maildir::uniquePart(a.item->file().name) < mailstore::maildir::uniquePart(b.item->file().name);
  });
  std::vector<std::shared_ptr<MailItem>> items;
  std::vector<std::string> names;
  for (auto& e : entries) {
    names.push_back(std::move(e.name));
    items.push_back(std::move(e.item));
  }
  if (names == shown_) return;

  // Keep the selection across the rebuild by the messages' unique names,
  // which a flag change leaves alone.
  QSet<QString> selected;
  const auto before = selectedMessages();
  const bool hadSelection = !before.empty();
  for (const auto& item : before)
    selected.insert(QString::fromStdString(std::string(mailstore::maildir::uniquePart(item->file().name))));
  QString current;
  if (auto* row = currentItem()) {
    if (auto item = messageAt(row->data(0, kRowRole).toInt()))
      current = QString::fromStdString(std::string(mailstore::maildir::uniquePart(item->file().name)));
  }

  const int scrolled = verticalScrollBar()->value();
  const QSignalBlocker block(this);
  clear();
  items_ = std::move(items);
  shown_ = std::move(names);
  // A message's text never changes in a Maildir (only its flags, in its
  // name), so what was read of it is kept: a move out of a large folder
  // does not parse every message again.
  QHash<QString, Texts> texts;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto& item = items_[i];
    const QString unique = QString::fromStdString(std::string(mailstore::maildir::uniquePart(item->file().name)));
    auto known = texts_.constFind(unique);
    const Texts t = known != texts_.cend() ? *known : Texts{senderOf(item), textOf(item->call("Subject"))};
    texts.insert(unique, t);
    auto* row = new QTreeWidgetItem(this);
    row->setData(0, kRowRole, static_cast<int>(i));
    row->setText(kFrom, t.from);
    row->setText(kSubject, t.subject);
    const QDateTime received = receivedOf(*item);  // read again: cheap, no message text
    row->setText(kReceived, received.isValid() ? QLocale().toString(received, QLocale::ShortFormat) : QString());
    row->setData(kReceived, Qt::UserRole, received);
    if (item->unread().valueOr(false)) {
      QFont bold = font();
      bold.setBold(true);
      for (int c = 0; c < columnCount(); ++c) row->setFont(c, bold);
    }
    if (unique == current) setCurrentItem(row, 0, QItemSelectionModel::NoUpdate);
    if (selected.contains(unique)) {
      row->setSelected(true);
      selected.remove(unique);
    }
  }
  texts_ = std::move(texts);
  verticalScrollBar()->setValue(scrolled);
  // The rows hold new items (and selected ones may have left); tell the
  // window once, after the rows stand, as the signals were blocked.
  if (hadSelection) emit itemSelectionChanged();
}

std::shared_ptr<MailItem> MessageList::messageAt(int row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= items_.size()) return nullptr;
  return items_[static_cast<std::size_t>(row)];
}

std::vector<std::shared_ptr<MailItem>> MessageList::selectedMessages() const {
  std::vector<std::shared_ptr<MailItem>> out;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = topLevelItem(i);
    if (row->isSelected()) {
      if (auto item = messageAt(row->data(0, kRowRole).toInt())) out.push_back(item);
    }
  }
  return out;
}

QString previewText(MailItem& item) {
  auto body = item.call("Body");
  if (!body) return QString::fromStdString(body.error().message);
  QString text = QString::fromUtf8(body->toString().valueOr(""));
  if (!text.isEmpty()) return text;
  // HTML shown as text: no remote content is ever fetched for a preview.
  auto html = item.call("HTMLBody");
  if (!html) return {};
  return QTextDocumentFragment::fromHtml(QString::fromUtf8(html->toString().valueOr(""))).toPlainText();
}

}  // namespace ostrella::mailview
