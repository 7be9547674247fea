// The Qt view of the stand-in mail program's headless windows.
#include "sim/express_view/express_view.h"

#include <QAction>
#include <QDockWidget>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace ostrella::sim {

using namespace win;

namespace {

// A toolbar button of this style is a gap between groups, not a button.
constexpr std::uint8_t kSeparatorStyle = 0x01;

// Converts by explicit size, so the whole string is taken, NUL bytes included.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Gives class name and text, plus the top-level window's text when the window is a child. A null
// handle gives "nothing".
std::string describe(HWND h) {
  if (!h) return "nothing";
  std::string text = className(h) + " \"" + windowText(h) + "\"";
  HWND root = GetAncestor(h, GA_ROOT);
  if (root && root != h) text += " in \"" + windowText(root) + "\"";
  return text;
}

// Reads the image list once, then each button by index. An index whose TB_GETBUTTON fails is
// skipped. Separators get neither text nor icon.
void readButtons(HWND bar, ViewSnapshot& s) {
  auto images = static_cast<HIMAGELIST>(SendMessage(bar, TB_GETIMAGELIST, 0, 0));
  auto count = static_cast<int>(SendMessage(bar, TB_BUTTONCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    TBBUTTON b;
    if (!SendMessage(bar, TB_GETBUTTON, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&b))) continue;
    ViewSnapshot::Button button;
    button.command = b.idCommand;
    button.enabled = (b.fsState & TBSTATE_ENABLED) != 0;
    button.separator = (b.fsStyle & kSeparatorStyle) != 0;
    if (!button.separator) {
      // The length first: the control copies the whole text into the buffer.
      auto length = SendMessage(bar, TB_GETBUTTONTEXTA, static_cast<WPARAM>(b.idCommand), 0);
      if (length > 0) {
        // One extra byte for the terminator the control writes, trimmed off after. For example, a
        // length of 4 uses a 5-byte buffer that is resized to 4.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        SendMessage(bar, TB_GETBUTTONTEXTA, static_cast<WPARAM>(b.idCommand), reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length));
        button.text = std::move(text);
      }
      // An icon is read only when the bar has an image list and the control returns an icon for
      // the button's image index.
      if (HICON icon = images ? ImageList_GetIcon(images, b.iBitmap, 0) : 0) button.icon = iconImage(icon);
    }
    s.buttons.push_back(std::move(button));
  }
}

void readFolders(HWND tree, HTREEITEM item, int depth, HTREEITEM selected, ViewSnapshot& s) {
  // Walks depth first, each folder before its children, with depth counted from 0 at the roots.
  // rebuild() relies on this order to find each item's parent.
  for (; item; item = TreeView_GetNextSibling(tree, item)) {
    s.folders.push_back({item, depth, TreeView_GetItemText(tree, item), item == selected});
    readFolders(tree, TreeView_GetChild(tree, item), depth + 1, selected, s);
  }
}

}  // namespace

ViewSnapshot readSnapshot(const ExpressWindows& windows) {
  ViewSnapshot s;
  s.title = windowText(windows.mainWindow());
  // Only a visible toolbar in the folder bar frame is read. Otherwise toolbar stays null and
  // buttons stays empty, which hides the Qt toolbar.
  HWND bar = FindWindowEx(windows.folderBarFrame(), 0, TOOLBARCLASSNAME, "");
  if (bar && IsWindowVisible(bar)) {
    s.toolbar = bar;
    readButtons(bar, s);
  }
  HWND tree = windows.folderTree();
  readFolders(tree, TreeView_GetRoot(tree), 0, TreeView_GetSelection(tree), s);
  HWND list = windows.messageList();
  for (int i = 0, n = ListView_GetItemCount(list); i < n; ++i) {
    s.messages.push_back({ListView_GetItemText(list, i, 0), ListView_GetItemText(list, i, 1),
                          (ListView_GetItemState(list, i, LVIS_SELECTED) & LVIS_SELECTED) != 0});
  }
  s.focus = describe(GetFocus());
  // Of the windows childWindows(0) returns, only visible ones of the dialog class are listed, each
  // by its quoted title, with the active one marked.
  for (HWND top : childWindows(0)) {
    if (className(top) != WC_DIALOG || !IsWindowVisible(top)) continue;
    std::string line = "\"" + windowText(top) + "\"";
    if (GetActiveWindow() == top) line += " (active)";
    s.dialogs.push_back(std::move(line));
  }
  return s;
}

ExpressView::ExpressView(ExpressWindows& windows, std::function<void()> pump, QWidget* parent)
    : QMainWindow(parent), windows_(windows), pump_(std::move(pump)) {
  setObjectName(QStringLiteral("ExpressView"));
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(4, 4, 4, 4);

  // The folder bar: the open folder's name, and the toolbar a library put
  // into the frame.
  auto* bar = new QWidget(central);
  bar->setObjectName(QStringLiteral("folderBar"));
  bar->setAutoFillBackground(true);
  QPalette barColours = bar->palette();
  barColours.setColor(QPalette::Window, barColours.color(QPalette::Mid));
  bar->setPalette(barColours);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(6, 2, 6, 2);
  folderTitle_ = new QLabel(bar);
  QFont big = folderTitle_->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.3);
  folderTitle_->setFont(big);
  row->addWidget(folderTitle_);
  row->addStretch(1);
  folderBar_ = new QToolBar(bar);
  folderBar_->setIconSize(QSize(16, 16));
  folderBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  row->addWidget(folderBar_);
  column->addWidget(bar);

  auto* split = new QSplitter(Qt::Horizontal, central);
  folders_ = new QTreeWidget(split);
  // The folder column's heading is the text of the tree's grandparent window.
  folders_->setHeaderLabel(qs(windowText(GetParent(GetParent(windows_.folderTree())))));
  messages_ = new QTreeWidget(split);
  messages_->setColumnCount(2);
  messages_->setHeaderLabels({tr("Subject"), tr("From")});
  messages_->setRootIsDecorated(false);
  messages_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  messages_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  messages_->header()->setStretchLastSection(false);
  messages_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  column->addWidget(split, 1);
  setCentralWidget(central);

  focusLine_ = new QLabel(this);
  statusBar()->addWidget(focusLine_, 1);

  dialogDock_ = new QDockWidget(tr("Open dialogs"), this);
  dialogDock_->setObjectName(QStringLiteral("dialogDock"));
  dialogDock_->setFeatures(QDockWidget::NoDockWidgetFeatures);
  dialogs_ = new QListWidget(dialogDock_);
  dialogDock_->setWidget(dialogs_);
  addDockWidget(Qt::BottomDockWidgetArea, dialogDock_);

  // Both signals also fire while rebuild() fills the widgets. The handlers check rebuilding_ so
  // those changes are not sent back to the windows.
  connect(folders_, &QTreeWidget::currentItemChanged, this, [this] { folderPicked(); });
  connect(messages_, &QTreeWidget::itemSelectionChanged, this, [this] { messagesPicked(); });
  refresh();
}

void ExpressView::refresh() {
  ViewSnapshot s = readSnapshot(windows_);
  // shownOnce_ makes the first call draw even when the snapshot equals the default shown_. After
  // that, an unchanged snapshot leaves the widgets alone.
  if (shownOnce_ && s == shown_) return;
  rebuild(s);
  shown_ = std::move(s);
  shownOnce_ = true;
}

void ExpressView::rebuild(const ViewSnapshot& s) {
  rebuilding_ = true;
  setWindowTitle(qs(s.title));

  folderBar_->clear();
  // Each action captures the handle from this snapshot, so a click goes to the toolbar that was
  // read, by its command id.
  HWND bar = s.toolbar;
  for (const auto& b : s.buttons) {
    if (b.separator) {
      folderBar_->addSeparator();
      continue;
    }
    QPixmap image;
    if (!b.icon.empty()) image.loadFromData(reinterpret_cast<const uchar*>(b.icon.data()), static_cast<uint>(b.icon.size()));
    QAction* action = folderBar_->addAction(image.isNull() ? QIcon() : QIcon(image), qs(b.text));
    action->setEnabled(b.enabled);
    action->setData(b.command);
    const int command = b.command;
    connect(action, &QAction::triggered, this, [this, bar, command] {
      Toolbar_ClickButton(bar, command);
      afterInput();
    });
  }
  folderBar_->setVisible(!s.buttons.empty());

  folders_->clear();
  std::vector<QTreeWidgetItem*> parents;
  QTreeWidgetItem* current = nullptr;
  for (const auto& f : s.folders) {
    // parents holds the item at each depth on the current path. Resizing to the folder's depth
    // drops the deeper ones, so back() is the parent. For depths 0, 1, 1, 0, the second and third
    // items both hang under the first, and the fourth is top level again.
    parents.resize(static_cast<std::size_t>(f.depth));
    auto* item = parents.empty() ? new QTreeWidgetItem(folders_) : new QTreeWidgetItem(parents.back());
    item->setText(0, qs(f.name));
    // Keeps the tree item handle so folderPicked() can select the same item in the window's tree.
    item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(f.item));
    parents.push_back(item);
    if (f.selected) current = item;
  }
  folders_->expandAll();
  // With no selected folder, current is null: the tree has no current item and the title is empty.
  folders_->setCurrentItem(current);
  folderTitle_->setText(current ? current->text(0) : QString());

  messages_->clear();
  for (const auto& m : s.messages) {
    auto* item = new QTreeWidgetItem(messages_, QStringList{qs(m.subject), qs(m.sender)});
    item->setSelected(m.selected);
  }

  focusLine_->setText(tr("Focus: %1").arg(qs(s.focus)));
  dialogs_->clear();
  for (const auto& d : s.dialogs) dialogs_->addItem(qs(d));
  dialogDock_->setVisible(!s.dialogs.empty());
  rebuilding_ = false;
}

// The pump lets the windows handle the input first, so the snapshot taken afterwards reflects it.
void ExpressView::afterInput() {
  if (pump_) pump_();
  // Later, not now: the widget whose signal brought us here is still using
  // the items a rebuild would delete.
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void ExpressView::folderPicked() {
  if (rebuilding_) return;
  QTreeWidgetItem* item = folders_->currentItem();
  if (!item) return;
  TreeView_SelectItem(windows_.folderTree(), static_cast<HTREEITEM>(item->data(0, Qt::UserRole).toULongLong()));
  afterInput();
}

void ExpressView::messagesPicked() {
  if (rebuilding_) return;
  HWND list = windows_.messageList();
  // Row i here is list item i, because rebuild() adds messages in the list's order. Every row's
  // selected state is copied over, set or cleared.
  for (int i = 0, n = messages_->topLevelItemCount(); i < n; ++i) {
    ListView_SetItemState(list, i, messages_->topLevelItem(i)->isSelected() ? LVIS_SELECTED : 0, LVIS_SELECTED);
  }
  afterInput();
}

}  // namespace ostrella::sim
