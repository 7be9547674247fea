// mail_window.cpp - the mail program's main window.
#include "mail_view/mail_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSplitter>
#include <QStyle>
#include <QThread>
#include <QTimer>

#include "mail_host/explorer.h"
#include "mail_host/host_application.h"
#include "mail_view/command_bars_view.h"
#include "mail_view/folder_tree.h"
#include "mail_view/message_list.h"

namespace ostrella::mailview {

namespace {

using automation::ObjectRef;
using automation::Variant;

// Shortcut rows hold the target folder's entry ID at this role and the icon path at the next role;
// readShortcuts compares both to decide whether to redraw.
constexpr int kTargetRole = Qt::UserRole;

// A failed call or a non-object value gives nullptr.
ObjectRef objectOf(const Result<Variant>& v) {
  if (!v || v->type() != Variant::Type::kObject) return nullptr;
  return v->asObject();
}
// A null object gives nullptr, so a chain of member calls stops quietly at the first missing link.
ObjectRef member(const ObjectRef& o, std::string_view name, std::vector<Variant> args = {}) {
  if (!o) return nullptr;
  return objectOf(o->call(name, std::move(args)));
}

}  // namespace

// Widgets are built first, then signals and hooks are wired, then the first folder is shown before
// readExplorer, so readExplorer compares the explorer's CurrentFolder against a folder already on
// screen.
MailWindow::MailWindow(std::shared_ptr<mailstore::MailNamespace> mapi, ExplorerLink link, int pollMs, QWidget* parent)
    : QMainWindow(parent),
      mapi_(std::move(mapi)),
      link_(std::move(link)),
      explorerPending_(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName(QStringLiteral("mailWindow"));
  bars_ = new CommandBarsView(this);

  shortcuts_ = new QListWidget;
  shortcuts_->setObjectName(QStringLiteral("shortcutList"));
  // Large icons above their names in one column, as a folder bar shows them.
  shortcuts_->setViewMode(QListView::IconMode);
  shortcuts_->setFlow(QListView::TopToBottom);
  shortcuts_->setWrapping(false);
  shortcuts_->setMovement(QListView::Static);
  shortcuts_->setSpacing(6);
  shortcuts_->setIconSize(QSize(32, 32));
  // The shortcut pane stays hidden until readShortcuts finds a list it may show.
  shortcuts_->setVisible(false);
  folders_ = new FolderTree(mapi_->store());
  messages_ = new MessageList;
  preview_ = new QPlainTextEdit;
  preview_->setObjectName(QStringLiteral("preview"));
  preview_->setReadOnly(true);

  auto* right = new QSplitter(Qt::Vertical);
  right->addWidget(messages_);
  right->addWidget(preview_);
  right->setStretchFactor(0, 1);
  right->setStretchFactor(1, 1);
  auto* main = new QSplitter(Qt::Horizontal);
  main->addWidget(shortcuts_);
  main->addWidget(folders_);
  main->addWidget(right);
  main->setStretchFactor(2, 1);
  // Initial widths of the shortcut pane, folder tree and right side; only the right side has a
  // stretch factor.
  main->setSizes({110, 180, 600});
  setCentralWidget(main);
  resize(960, 600);

  connect(folders_, &QTreeWidget::itemSelectionChanged, this, &MailWindow::folderSelected);
  connect(messages_, &QTreeWidget::itemSelectionChanged, this, &MailWindow::messagesSelected);
  // The preview follows the focused row, which can move inside an unchanged selection, so a change
  // of current row also refreshes it.
  connect(messages_, &QTreeWidget::currentItemChanged, this, &MailWindow::messagesSelected);
  connect(shortcuts_, &QListWidget::itemClicked, this, [this](QListWidgetItem* row) {
    showFolder(row->data(kTargetRole).toString().toStdString());
  });

  // The store changes under the window (the add-in moves mail, a delivery
  // arrives): file-change notices read it again, coalesced. A slow poll
  // stands in only while a folder cannot be watched (watches exhausted); a
  // folder replaced shows as a change of the store's root.
  storeTimer_ = new QTimer(this);
  // Each directoryChanged restarts this single-shot timer, so a burst of notices ends in one
  // readStore 50 ms after the last.
  storeTimer_->setSingleShot(true);
  storeTimer_->setInterval(50);
  connect(storeTimer_, &QTimer::timeout, this, &MailWindow::readStore);
  watcher_ = new QFileSystemWatcher(this);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, storeTimer_, qOverload<>(&QTimer::start));
  // With pollMs 0 no poll timer exists, and watchFolder never polls.
  if (pollMs > 0) {
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(pollMs);
    connect(pollTimer_, &QTimer::timeout, this, &MailWindow::readStore);
  }

  // PickFolder may be asked on any thread; the dialog lives on this one.
  const QPointer<MailWindow> self(this);
  auto store = mapi_->store();
  // The hook holds the store and a QPointer, not `this`, so it can run after the window is gone
  // without touching it; the destructor also clears it.
  mapi_->setPickFolderHook([self, store]() -> ObjectRef {
    std::shared_ptr<mailstore::MailFolder> chosen;
    // The window is looked at on its own thread only; gone, nothing is asked.
    auto pick = [&] {
      if (self) chosen = pickFolder(store, self.data());
    };
    // On the GUI thread the picker runs directly. Elsewhere the caller blocks until the GUI thread
    // has run `pick`, so `chosen` is filled before the return; blocking from the GUI thread itself
    // would deadlock, hence the check.
    if (QThread::currentThread() == qApp->thread()) {
      pick();
    } else {
      QMetaObject::invokeMethod(qApp, pick, Qt::BlockingQueuedConnection);
    }
    // nullptr when the picker was cancelled or the window is gone.
    return chosen;
  });

  if (link_.listen) {
    auto pending = explorerPending_;
    // The returned token is held in listening_; dropping it in the destructor unhooks the
    // listener.
    listening_ = link_.listen([self, pending] {
      // Many notices in a row (a bar built control by control) redraw once.
      if (pending->exchange(true)) return;
      QMetaObject::invokeMethod(
          qApp,
          [self, pending] {
            pending->store(false);
            if (self) self->readExplorer();
          },
          Qt::QueuedConnection);
    });
  }

  // The explorer's folder when it has one, else the Inbox.
  ObjectRef current = member(link_.explorer, "CurrentFolder");
  auto folder = mailstore::mailFolderOf(Variant(current));
  // Falls back to the Inbox when the explorer has no current folder or the tree cannot show it;
  // with no Inbox either, nothing is shown.
  if (!folder || !showFolder(folder->entryId())) {
    if (auto inbox = mapi_->defaultFolder(mailstore::kFolderInbox)) showFolder((*inbox)->entryId());
  }
  readExplorer();
  watchFolder();
}

MailWindow::~MailWindow() {
  // The change listener is unhooked and the picker hook removed here, so neither refers to a
  // window that is ending.
  listening_.reset();
  mapi_->setPickFolderHook({});
}

std::shared_ptr<mailstore::MailFolder> MailWindow::currentFolder() const { return messages_->folder(); }

bool MailWindow::showFolder(const std::string& entryId) {
  // A folder not yet in the tree, for example one just created, triggers one reload before
  // showFolder gives up.
  if (!folders_->rowOf(entryId)) folders_->reload();
  if (!folders_->selectFolder(entryId)) return false;
  // Selecting an already selected row raises no signal.
  auto shown = messages_->folder();
  if (!shown || shown->entryId() != entryId) folderSelected();
  return true;
}

void MailWindow::folderSelected() {
  auto folder = folders_->selectedFolder();
  if (!folder) return;
  auto shown = messages_->folder();
  // Returns early when the selected folder is already shown, so the explorer is not told again.
  if (shown && shown->entryId() == folder->entryId()) return;
  messages_->setFolder(folder);
  preview_->clear();
  // CurrentFolder called with an argument tells the explorer the new folder; its result is
  // ignored.
  if (link_.explorer) (void)link_.explorer->call("CurrentFolder", {ObjectRef(folder)});
  // The list now shows another folder, so the explorer's Selection and the preview are recomputed.
  messagesSelected();
  watchFolder();
  updateTitle();
}

void MailWindow::messagesSelected() {
  const auto selected = messages_->selectedMessages();
  if (link_.setSelection) link_.setSelection(selected);
  // The preview shows the row with the focus when it is selected, else the
  // first selected one.
  std::shared_ptr<mailstore::MailItem> shown;
  // Each message row stores its index at Qt::UserRole, and messageAt reads it back.
  if (QTreeWidgetItem* row = messages_->currentItem(); row && row->isSelected())
    shown = messages_->messageAt(row->data(0, Qt::UserRole).toInt());
  if (!shown && !selected.empty()) shown = selected.front();
  preview_->setPlainText(shown ? previewText(*shown) : QString());
}

void MailWindow::readStore() {
  folders_->reload();
  auto shown = messages_->folder();
  if (shown && !folders_->rowOf(shown->entryId())) {
    // The shown folder is gone: back to the Inbox.
    if (auto inbox = mapi_->defaultFolder(mailstore::kFolderInbox)) showFolder((*inbox)->entryId());
  } else {
    // Restores the shown folder's row, because reload may have rebuilt the tree with its signals
    // blocked.
    if (shown) folders_->selectFolder(shown->entryId());
    messages_->reload();
  }
  watchFolder();
}

void MailWindow::watchFolder() {
  // The store root is always watched, so added, removed or replaced folders show; the shown
  // folder's new and cur directories catch delivered and moved mail.
  QStringList paths{QString::fromStdString(mapi_->store()->root.string())};
  if (auto f = messages_->folder()) {
    const QString dir = QString::fromStdString(f->path().string());
    paths << dir + QStringLiteral("/new") << dir + QStringLiteral("/cur");
  }
  const QStringList watched = watcher_->directories();
  // Compared as sets, so the same paths in another order are not watched again.
  if (QSet<QString>(watched.begin(), watched.end()) == QSet<QString>(paths.begin(), paths.end())) return;
  if (!watched.isEmpty()) watcher_->removePaths(watched);
  // addPaths returns the paths it could not watch; any such path starts the poll, and a full
  // success stops it. For example, if cur cannot be watched, the store is read every pollMs.
  const bool unwatched = !watcher_->addPaths(paths).isEmpty();
  if (pollTimer_ && unwatched != pollTimer_->isActive()) {
    if (unwatched)
      pollTimer_->start();
    else
      pollTimer_->stop();
  }
}

void MailWindow::readExplorer() {
  if (!link_.explorer) return;
  // An explorer closed from its side closes the window instead of being redrawn.
  if (link_.closed && link_.closed()) {
    close();
    return;
  }
  bars_->show(readCommandBars(member(link_.explorer, "CommandBars")));
  readShortcuts();
  // The add-in may have moved the explorer to another folder.
  auto folder = mailstore::mailFolderOf(Variant(member(link_.explorer, "CurrentFolder")));
  auto shown = messages_->folder();
  if (folder && (!shown || shown->entryId() != folder->entryId())) showFolder(folder->entryId());
}

void MailWindow::readShortcuts() {
  // Reads Panes.Item("OutlookBar").Contents.Groups.Item(1).Shortcuts; only the first group is
  // shown.
  ObjectRef pane = member(member(link_.explorer, "Panes"), "Item", {Variant("OutlookBar")});
  auto visible = pane ? pane->call("Visible") : Result<Variant>(makeError("no pane"));
  ObjectRef group = member(member(member(pane, "Contents"), "Groups"), "Item", {std::int32_t{1}});
  ObjectRef list = member(group, "Shortcuts");
  // The pane is hidden when there is no list or Visible reads false; a Visible that fails or does
  // not convert counts as shown.
  if (!list || (visible && !visible->toBool().valueOr(true))) {
    shortcuts_->clear();
    shortcuts_->setVisible(false);
    return;
  }
  struct Row {
    QString name, target, icon;
    bool operator==(const Row&) const = default;
  };
  QList<Row> rows;
  const int count = list->call("Count").valueOr(Variant()).toInt32().valueOr(0);
  for (int i = 1; i <= count; ++i) {
    ObjectRef shortcut = member(list, "Item", {std::int32_t{i}});
    if (!shortcut) continue;
    Row r;
    r.name = QString::fromStdString(shortcut->call("Name").valueOr(Variant()).toString().valueOr(""));
    // A target that is not a mail folder leaves the row's target empty.
    if (auto target = mailstore::mailFolderOf(Variant(member(shortcut, "Target"))))
      r.target = QString::fromStdString(target->entryId());
    if (link_.shortcutIcon) r.icon = QString::fromStdString(link_.shortcutIcon(shortcut));
    rows << r;
  }
  // The current rows are read back from the widget, so the list is cleared and rebuilt only when
  // some name, target or icon differs, which keeps the selection otherwise.
  QList<Row> shown;
  for (int i = 0; i < shortcuts_->count(); ++i) {
    const QListWidgetItem* item = shortcuts_->item(i);
    shown << Row{item->text(), item->data(kTargetRole).toString(), item->data(kTargetRole + 1).toString()};
  }
  shortcuts_->setVisible(true);
  if (rows == shown) return;
  shortcuts_->clear();
  for (const auto& r : rows) {
    QIcon icon = r.icon.isEmpty() ? QIcon() : QIcon(r.icon);
    // A missing or unloadable icon file falls back to the style's folder icon.
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_DirIcon);
    auto* item = new QListWidgetItem(icon, r.name, shortcuts_);
    item->setData(kTargetRole, r.target);
    item->setData(kTargetRole + 1, r.icon);
  }
}

void MailWindow::updateTitle() {
  auto f = messages_->folder();
  setWindowTitle(f ? QString::fromStdString(f->name()) + QStringLiteral(" - OstrellaMail") : QStringLiteral("OstrellaMail"));
}

void MailWindow::closeEvent(QCloseEvent* event) {
  // The add-in tears itself down on the explorer's Close, while the window
  // and the application still stand.
  if (!closed_) {
    // closed_ makes the explorer's Close be called only once, even if close events repeat.
    closed_ = true;
    if (link_.explorer) (void)link_.explorer->call("Close");
  }
  QMainWindow::closeEvent(event);
}

ExplorerLink linkOf(std::shared_ptr<mailhost::Explorer> explorer) {
  ExplorerLink link;
  // A null explorer gives an empty link: a window over the store alone.
  if (!explorer) return link;
  link.explorer = explorer;
  link.setSelection = [explorer](const std::vector<std::shared_ptr<mailstore::MailItem>>& items) {
    explorer->selection()->set(std::vector<ObjectRef>(items.begin(), items.end()));
  };
  link.listen = [explorer](std::function<void()> changed) -> std::shared_ptr<void> {
    explorer->setChangeListener(std::move(changed));
    // Unhooks when the window ends, so no notice reaches a window gone.
    std::weak_ptr<mailhost::Explorer> weak = explorer;
    // The token owns no pointer; its deleter does the unhooking and holds the explorer weakly, so
    // the token does not keep the explorer alive.
    return std::shared_ptr<void>(nullptr, [weak](void*) {
      if (auto e = weak.lock()) e->setChangeListener({});
    });
  };
  link.shortcutIcon = [](const ObjectRef& shortcut) -> std::string {
    // Shortcuts of any other type have no icon.
    auto s = std::dynamic_pointer_cast<mailhost::OutlookBarShortcut>(shortcut);
    return s ? s->iconPath() : std::string();
  };
  link.closed = [explorer] { return explorer->closed(); };
  return link;
}

QWidget* showMailWindow(std::shared_ptr<mailhost::HostApplication> app, std::shared_ptr<mailhost::Explorer> explorer) {
  // The window has no parent, uses the default poll interval and deletes itself on close, so the
  // returned pointer is valid only until then.
  auto* window = new MailWindow(app->mapiNamespace(), linkOf(std::move(explorer)));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  return window;
}

}  // namespace ostrella::mailview
