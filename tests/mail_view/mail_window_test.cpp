// The mail window offscreen over a sample Maildir: folder tree, messages,
// preview, the folder picker, the store changing under the window; a real
// explorer's bars, shortcuts, selection and Close; the suite's add-in in it.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QListWidget>
#include <QMenu>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

#include "common/registry_layout.h"
#include "mail_host/addin_site.h"
#include "mail_host/explorer.h"
#include "mail_host/host_application.h"
#include "mail_store/maildir.h"
#include "mail_view/command_bars_view.h"
#include "mail_view/folder_tree.h"
#include "mail_view/mail_window.h"
#include "mail_view/message_list.h"
#include "tests/mail_view/mail_desk.h"
#include "widgets/message_box.h"

using namespace ostrella;
using automation::ObjectRef;
using automation::Variant;
using ostrella::testing::kDeskMessages;
using ostrella::testing::MailDesk;

namespace {

// Indents each row by two spaces per depth level and lists its children depth-first under it, so
// Spam with child Old yields "Spam" then "  Old".
QStringList treeLines(QTreeWidgetItem* row, int depth) {
  QStringList out{QString(depth * 2, ' ') + row->text(0)};
  for (int i = 0; i < row->childCount(); ++i) out += treeLines(row->child(i), depth + 1);
  return out;
}

// Flattens every top-level row of the folder tree in display order into the strings the tests
// compare against.
QStringList folderLines(QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out += treeLines(tree->topLevelItem(i), 0);
  return out;
}

// Reads the subject column of each message row, top to bottom.
QStringList subjects(QTreeWidget* list) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(mailview::MessageList::kSubject);
  return out;
}

// Runs `answer` on the modal dialog that the next call opens.
void whenModal(std::function<void(QWidget*)> answer) {
  // A zero-delay timer only fires once control reaches an event loop. When the call opens its
  // dialog synchronously, that is the dialog's own modal loop.
  QTimer::singleShot(0, qApp, [answer] {
    // The dialog opens after the timer ran when the call starts later.
    // The pending timer holds the attempt, the attempt itself only weakly,
    // so nothing is left once the dialog was answered.
    auto attempt = std::make_shared<std::function<void()>>();
    // The lambda refers to itself only through this weak pointer, so it does not keep itself
    // alive; only a pending retry timer holds it strongly.
    std::weak_ptr<std::function<void()>> self = attempt;
    *attempt = [answer, self] {
      // The answer receives whichever widget is modal at that moment; the caller casts it to the
      // dialog it expects.
      if (QWidget* modal = QApplication::activeModalWidget()) {
        answer(modal);
        return;
      }
      // With no modal widget yet, it tries again in 10 ms and keeps doing so until one appears.
      if (auto again = self.lock()) QTimer::singleShot(10, qApp, [again] { (*again)(); });
    };
    (*attempt)();
  });
}

// Calls a member that must succeed and returns its value.
Variant call(const ObjectRef& o, std::string_view member, std::vector<Variant> args = {}) {
  // qFatal ends the whole test program, so a failing model call stops the run with the member's
  // name and its error message.
  auto v = o->call(member, std::move(args));
  if (!v) qFatal("%s: %s", std::string(member).c_str(), v.error().message.c_str());
  return *v;
}
// Same check as call, but the result is taken as an object reference so lookups can be chained, as
// in object(object(bar, "Controls"), "Item", ...).
ObjectRef object(const ObjectRef& o, std::string_view member, std::vector<Variant> args = {}) {
  return call(o, member, std::move(args)).asObject();
}

// Separators are skipped so that index i matches the i-th visible control added through the model.
QList<QAction*> buttonsOf(QToolBar* bar) {
  QList<QAction*> out;
  for (QAction* a : bar->actions()) {
    if (!a->isSeparator()) out << a;
  }
  return out;
}

// Both sides are rendered at the faces' 16x16 size and converted to ARGB32, so QImage equality
// compares pixels of one format.
QImage faceImage(const QIcon& icon) { return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32); }
QImage pngImage(const std::string& png) {
  return QImage::fromData(QByteArray::fromStdString(png)).convertToFormat(QImage::Format_ARGB32);
}

// A window over the sample store drawing a real explorer.
struct ExplorerDesk {
  // Members are initialised in declaration order: the explorer needs the desk's namespace, and the
  // window needs the explorer. They are destroyed in reverse, so the window goes first.
  MailDesk desk;
  std::shared_ptr<mailhost::Explorer> explorer = std::make_shared<mailhost::Explorer>(desk.mapi());
  mailview::MailWindow window{desk.mapi(), mailview::linkOf(explorer), 0};

  // Adds a visible bar named `name` at the top, as the add-in does.
  ObjectRef addBar(const char* name) {
    // Position 1 places the bar at the top; the tests later check this against TopToolBarArea, and
    // Position 0 moves it to the left area.
    ObjectRef bar = object(explorer, "CommandBars")->call("Add", {Variant(name)})->asObject();
    call(bar, "Visible", {true});
    call(bar, "Position", {std::int32_t{1}});
    return bar;
  }
  // The tool bar drawn for the bar `name`, or nullptr.
  QToolBar* toolBar(const char* name) const {
    // A bar is matched by its tool bar's window title, which carries the name given to Add.
    for (QToolBar* t : window.commandBars()->toolBars()) {
      if (t->windowTitle() == QLatin1String(name)) return t;
    }
    return nullptr;
  }
};

ObjectRef addButton(const ObjectRef& controls, const char* caption, const char* tooltip, int style, std::string face) {
  // Add's argument picks the kind of control: 1 here, while 10 elsewhere gives a popup with its
  // own Controls. An empty face skips Picture, leaving the control without an icon.
  ObjectRef c = object(controls, "Add", {std::int32_t{1}});
  call(c, "Caption", {caption});
  call(c, "TooltipText", {tooltip});
  call(c, "Style", {std::int32_t{style}});
  if (!face.empty()) call(c, "Picture", {face});
  return c;
}

}  // namespace

class MailWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Inbox comes first, then the other top-level folders, with Old indented under Spam. The window
  // starts with Inbox selected.
  void showsTheFoldersInboxFirstAndItsMessages() {
    MailDesk desk;
    mailview::MailWindow window(desk.mapi(), {}, 0);
    QCOMPARE(folderLines(window.folderTree()),
             (QStringList{"Inbox", "Archive", "Spam", "  Old"}));
    QCOMPARE(window.folderTree()->selectedItems().first()->text(0), QStringLiteral("Inbox"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Inbox - OstrellaMail"));
    auto* list = window.messageList();
    QCOMPARE(list->topLevelItemCount(), static_cast<int>(std::size(kDeskMessages)));
    // Rows follow kDeskMessages, that is, delivery order, so row i is checked against sample i.
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      const auto& want = kDeskMessages[i];
      const QTreeWidgetItem* row = list->topLevelItem(i);
      QCOMPARE(row->text(mailview::MessageList::kFrom), QString::fromLatin1(want.sender));
      QCOMPARE(row->text(mailview::MessageList::kSubject), QString::fromLatin1(want.subject));
      QVERIFY(!row->text(mailview::MessageList::kReceived).isEmpty());
      // Unread mail is bold.
      QCOMPARE(row->font(mailview::MessageList::kSubject).bold(), !want.read);
    }
    // Selecting a message shows its body; another folder empties the list.
    list->setCurrentItem(list->topLevelItem(2));
    QVERIFY(window.preview()->toPlainText().contains(QStringLiteral("Minutes of the Monday meeting")));
    // Spam holds no messages in the desk, so switching to it must clear both the list and the
    // preview.
    QVERIFY(window.showFolder(desk.spam()->entryId()));
    QCOMPARE(window.windowTitle(), QStringLiteral("Spam - OstrellaMail"));
    QCOMPARE(list->topLevelItemCount(), 0);
    QVERIFY(window.preview()->toPlainText().isEmpty());
  }

  // Each case builds its own desk and window, so the first case's choice cannot leak into the
  // second.
  void pickFolderAnswersWithTheChosenFolderOrNothing() {
    struct Case {
      const char* name;
      bool ok;
    } cases[] = {{"ok", true}, {"cancel", false}};
    for (const auto& c : cases) {
      MailDesk desk;
      mailview::MailWindow window(desk.mapi(), {}, 0);
      // The answer is armed before PickFolder and runs inside the picker's modal loop; the call
      // blocks until a button is clicked.
      whenModal([&](QWidget* modal) {
        auto* picker = qobject_cast<mailview::FolderPickerDialog*>(modal);
        QVERIFY2(picker, c.name);
        QVERIFY(picker->tree()->selectFolder(desk.spam()->entryId()));
        auto* buttons = picker->findChild<QDialogButtonBox*>(QStringLiteral("buttons"));
        QTest::mouseClick(buttons->button(c.ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel), Qt::LeftButton);
      });
      // Both OK and Cancel succeed. OK returns the chosen folder and Cancel an empty variant.
      auto picked = desk.mapi()->call("PickFolder");
      QVERIFY2(picked.ok(), c.name);
      if (c.ok) {
        auto folder = mailstore::mailFolderOf(*picked);
        QVERIFY2(folder, c.name);
        QCOMPARE(folder->name(), std::string("Spam"));
      } else {
        QVERIFY2(picked->isEmpty(), c.name);
      }
    }
  }

  // The asker thread blocks in PickFolder while this thread keeps its event loop running, and that
  // is where the dialog must appear and be answered.
  void pickFolderAskedOnAnotherThreadOpensOnTheWindowsThread() {
    MailDesk desk;
    mailview::MailWindow window(desk.mapi(), {}, 0);
    QThread* dialogThread = nullptr;
    whenModal([&](QWidget* modal) {
      // The thread of the dialog is recorded so the test can show it belongs to the application's
      // thread, not to the asker.
      dialogThread = modal->thread();
      auto* picker = qobject_cast<mailview::FolderPickerDialog*>(modal);
      QVERIFY(picker && picker->tree()->selectFolder(desk.inbox()->entryId()));
      picker->accept();
    });
    std::atomic<bool> done = false;
    std::string picked;
    std::thread asker([&] {
      auto v = desk.mapi()->call("PickFolder");
      if (v && mailstore::mailFolderOf(*v)) picked = mailstore::mailFolderOf(*v)->name();
      done = true;
    });
    // QTRY_VERIFY processes events while it waits, letting the window's thread show the picker and
    // run the whenModal answer.
    QTRY_VERIFY(done.load());
    asker.join();
    QCOMPARE(picked, std::string("Inbox"));
    QCOMPARE(dialogThread, qApp->thread());
  }

  // The window lives only in the inner block, so PickFolder is asked with no window left.
  void theWindowEndsItsPicker() {
    MailDesk desk;
    { mailview::MailWindow window(desk.mapi(), {}, 0); }
    // No window: PickFolder answers nothing instead of reaching a window gone.
    auto picked = desk.mapi()->call("PickFolder");
    QVERIFY(picked.ok());
    QVERIFY(picked->isEmpty());
  }

  // No refresh is called anywhere. The QTRY_ checks wait for the window to notice the changes to
  // the store on its own.
  void mailMovedOrDeliveredByOthersShowsWithoutPolling() {
    MailDesk desk;
    mailview::MailWindow window(desk.mapi(), {}, 0);
    auto* list = window.messageList();
    // Selected, then moved away by someone else: the row leaves, the
    // selection follows.
    list->topLevelItem(3)->setSelected(true);
    QCOMPARE(list->selectedMessages().size(), std::size_t{1});
    // A second item object, separate from the window's, moves the fourth sample to Spam as another
    // program would.
    auto other = std::make_shared<mailstore::MailItem>(
        desk.inbox(), mailstore::maildir::MessageFile{true, kDeskMessages[3].unique});
    QVERIFY(other->move(desk.spam()).ok());
    QTRY_COMPARE(list->topLevelItemCount(), 3);
    QVERIFY(!subjects(list).contains(QString::fromLatin1(kDeskMessages[3].subject)));
    QVERIFY(list->selectedMessages().empty());
    // A delivery shows; a folder made by someone else shows in the tree.
    desk.put(desk.inbox(), {"1796020000.M9P1.desk", "carl@friends.example", "Tickets", false});
    QTRY_COMPARE(list->topLevelItemCount(), 4);
    QCOMPARE(subjects(list).last(), QStringLiteral("Tickets"));
    // addFolder returns a result; dereferencing it and calling get() checks that a folder object
    // came back.
    QVERIFY((*desk.inbox()->parent()->addFolder("Family")).get());
    QTRY_VERIFY(folderLines(window.folderTree()).contains(QStringLiteral("Family")));
  }

  void aBarAddedThroughTheModelIsAToolBarWithItsControls() {
    ExplorerDesk d;
    ObjectRef bar = d.addBar("Ostrella");
    ObjectRef controls = object(bar, "Controls");
    struct Case {
      const char* caption;
      const char* tooltip;
      int style;
      int face;  // -1: none
      Qt::ToolButtonStyle shown;
    } cases[] = {
        {"Add to Blocked", "Block and Report Message", 3, 0, Qt::ToolButtonTextBesideIcon},
        {"Add to SafeList", "Add Sender to SafeList", 3, 1, Qt::ToolButtonTextBesideIcon},
        {"Reports", "", 1, 2, Qt::ToolButtonIconOnly},
        {"Plain", "Caption only", 2, 3, Qt::ToolButtonTextOnly},
    };
    // Face indexes 0 to 3 give four different colours, so each button's icon can be told apart by
    // its pixels.
    for (const auto& c : cases) addButton(controls, c.caption, c.tooltip, c.style, c.face < 0 ? "" : testing::sampleFacePng(c.face));
    // Kind 10 is a popup; its own Controls become the entries of the button's menu.
    ObjectRef popup = object(controls, "Add", {std::int32_t{10}});
    call(popup, "Caption", {"Configure"});
    ObjectRef entries = object(popup, "Controls");
    addButton(entries, "Clean Mailbox Now", "", 3, "");
    ObjectRef support = addButton(entries, "Ostrella Support", "", 3, "");
    // BeginGroup on the second entry puts a separator before it, which the menu check shows as
    // "-".
    call(support, "BeginGroup", {true});

    QTRY_VERIFY(d.toolBar("Ostrella"));
    QToolBar* tool = d.toolBar("Ostrella");
    QCOMPARE(d.window.toolBarArea(tool), Qt::TopToolBarArea);
    const auto actions = buttonsOf(tool);
    // One action per button case, plus one for the popup.
    QCOMPARE(actions.size(), static_cast<qsizetype>(std::size(cases) + 1));
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
      const auto& c = cases[i];
      QCOMPARE(actions[i]->text(), QString::fromLatin1(c.caption));
      // No tooltip of its own: the caption is the tooltip.
      QCOMPARE(actions[i]->toolTip(), QString::fromLatin1(*c.tooltip ? c.tooltip : c.caption));
      // Each icon must equal the PNG face that was set, compared pixel for pixel.
      QCOMPARE(faceImage(actions[i]->icon()), pngImage(testing::sampleFacePng(c.face)));
      auto* button = qobject_cast<QToolButton*>(tool->widgetForAction(actions[i]));
      QVERIFY2(button, c.caption);
      QCOMPARE(button->toolButtonStyle(), c.shown);
    }
    auto* popupButton = qobject_cast<QToolButton*>(tool->widgetForAction(actions.last()));
    QVERIFY(popupButton && popupButton->menu());
    QCOMPARE(popupButton->text(), QStringLiteral("Configure"));
    QStringList menu;
    for (QAction* a : popupButton->menu()->actions()) menu << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(menu, (QStringList{"Clean Mailbox Now", "-", "Ostrella Support"}));
    // The built-in bars hold nothing yet and take no room.
    QCOMPARE(d.window.commandBars()->toolBars().size(), std::size_t{1});

    // Enabled, Visible and a new Position redraw.
    call(object(controls, "Item", {std::int32_t{1}}), "Enabled", {false});
    // Items are numbered from 1. Item 1 is "Add to Blocked", disabled below; item 4 is "Plain",
    // whose hiding leaves one action fewer.
    call(object(controls, "Item", {std::int32_t{4}}), "Visible", {false});
    call(bar, "Position", {std::int32_t{0}});
    // QTRY_ waits because the redraw for the new Position happens through the event loop, not
    // inside the call.
    QTRY_COMPARE(d.window.toolBarArea(d.toolBar("Ostrella")), Qt::LeftToolBarArea);
    const auto redrawn = buttonsOf(d.toolBar("Ostrella"));
    QCOMPARE(redrawn.size(), actions.size() - 1);
    QVERIFY(!redrawn[0]->isEnabled());
    QVERIFY(redrawn[1]->isEnabled());
  }

  // Click handlers receive two arguments, the first being the control itself. It is compared by
  // object reference with the control that was added.
  void clickingAButtonRaisesClickOnceWithTheControl() {
    ExplorerDesk d;
    ObjectRef controls = object(d.addBar("Ostrella"), "Controls");
    ObjectRef report = addButton(controls, "Add to Blocked", "Block", 3, testing::sampleFacePng(0));
    ObjectRef popup = object(controls, "Add", {std::int32_t{10}});
    call(popup, "Caption", {"Configure"});
    ObjectRef clean = addButton(object(popup, "Controls"), "Clean Mailbox Now", "", 3, "");
    std::vector<ObjectRef> clicked;
    auto hook = [&clicked](const ObjectRef& c) {
      return automation::advise(c, "Click", [&clicked](std::vector<Variant>& args) {
        QCOMPARE(args.size(), std::size_t{2});
        clicked.push_back(args[0].asObject());
      }).value();
    };
    // The subscriptions returned by advise are held until the end of the slot.
    auto onReport = hook(report);
    auto onClean = hook(clean);
    // The window is shown and exposed so that the mouse click reaches a real tool button.
    d.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d.window));
    QTRY_VERIFY(d.toolBar("Ostrella"));
    QToolBar* tool = d.toolBar("Ostrella");
    QTest::mouseClick(tool->widgetForAction(buttonsOf(tool)[0]), Qt::LeftButton);
    QTRY_COMPARE(clicked.size(), std::size_t{1});
    QCOMPARE(clicked[0], report);
    // The menu entry raises its own control's Click.
    auto* popupButton = qobject_cast<QToolButton*>(tool->widgetForAction(buttonsOf(tool)[1]));
    // trigger fires the menu's first action directly, without opening the menu.
    popupButton->menu()->actions().first()->trigger();
    QTRY_COMPARE(clicked.size(), std::size_t{2});
    QCOMPARE(clicked[1], clean);
    // Processes events for 50 ms so any queued duplicate Click would arrive before the count is
    // checked again.
    QTest::qWait(50);  // nothing queued raises it again
    QCOMPARE(clicked.size(), std::size_t{2});
  }

  void aDeletedControlOrBarDisappears() {
    ExplorerDesk d;
    ObjectRef bar = d.addBar("Ostrella");
    ObjectRef controls = object(bar, "Controls");
    addButton(controls, "One", "", 2, "");
    ObjectRef two = addButton(controls, "Two", "", 2, "");
    addButton(controls, "Three", "", 2, "");
    ObjectRef other = d.addBar("Other");
    addButton(object(other, "Controls"), "Four", "", 2, "");
    QTRY_VERIFY(d.toolBar("Ostrella") && d.toolBar("Other"));
    QCOMPARE(buttonsOf(d.toolBar("Ostrella")).size(), 3);

    // Deleting the middle control must leave One and Three, with Three now second.
    call(two, "Delete");
    QTRY_COMPARE(buttonsOf(d.toolBar("Ostrella")).size(), 2);
    QCOMPARE(buttonsOf(d.toolBar("Ostrella"))[1]->text(), QStringLiteral("Three"));
    call(bar, "Delete");
    QTRY_VERIFY(!d.toolBar("Ostrella"));
    // Deleting one bar leaves the other bar's tool bar in place.
    QVERIFY(d.toolBar("Other"));
    // findChildren counts hidden tool bars too, so a count of one shows the deleted bar's widget
    // was destroyed.
    QCOMPARE(d.window.findChildren<QToolBar*>().size(), 1);  // the old one is gone, not hidden
  }

  // Rows 1 and 3 are selected, so the explorer's 1-based Selection should give the second and
  // fourth sample subjects in row order.
  void selectedRowsAreTheExplorersSelection() {
    ExplorerDesk d;
    auto* list = d.window.messageList();
    list->topLevelItem(1)->setSelected(true);
    list->topLevelItem(3)->setSelected(true);
    ObjectRef selection = object(d.explorer, "Selection");
    QCOMPARE(call(selection, "Count"), Variant(std::int32_t{2}));
    const char* want[] = {kDeskMessages[1].subject, kDeskMessages[3].subject};
    for (int i = 0; i < 2; ++i) {
      ObjectRef item = object(selection, "Item", {std::int32_t{i + 1}});
      QCOMPARE(call(item, "Subject"), Variant(want[i]));
    }
    list->clearSelection();
    // After clearing, the same Selection object reports zero, so it reflects the list at each
    // call.
    QCOMPARE(call(selection, "Count"), Variant(std::int32_t{0}));
  }

  void theShortcutListShowsShortcutsAndOpensTheirFolder() {
    ExplorerDesk d;
    testing::TempDir icons;
    const std::string ico = (icons / "ostrella.ico").string();
    // An ICO file is written from face 1 so the shortcut's icon can later be compared with the
    // original PNG.
    QVERIFY(pngImage(testing::sampleFacePng(1)).save(QString::fromStdString(ico), "ICO"));
    // The path through the model is Panes, the OutlookBar pane, Contents, Groups, the first group
    // and its Shortcuts. The list's count of two shows Inbox was already there.
    ObjectRef group = object(object(object(object(d.explorer, "Panes"), "Item", {"OutlookBar"}), "Contents"), "Groups");
    ObjectRef shortcuts = object(object(group, "Item", {std::int32_t{1}}), "Shortcuts");
    ObjectRef spam = object(shortcuts, "Add", {ObjectRef(d.desk.spam()), "Spam"});
    call(spam, "SetIcon", {ico});

    QListWidget* list = d.window.shortcutList();
    QTRY_COMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("Inbox"));
    QCOMPARE(list->item(1)->text(), QStringLiteral("Spam"));
    QVERIFY(!list->item(1)->icon().isNull());
    // Comparing pixels with face 1 shows the icon came from the ICO file, not a default.
    QCOMPARE(list->item(1)->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32),
             pngImage(testing::sampleFacePng(1)));

    d.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d.window));
    // The click lands at the centre of the Spam item's rectangle, in viewport coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    QCOMPARE(d.window.folderTree()->selectedFolder()->name(), std::string("Spam"));
    QCOMPARE(d.window.windowTitle(), QStringLiteral("Spam - OstrellaMail"));
    // The explorer's CurrentFolder follows the click, matched by entry id.
    QCOMPARE(mailstore::mailFolderOf(call(d.explorer, "CurrentFolder"))->entryId(), d.desk.spam()->entryId());
  }

  // Setting CurrentFolder through the model must move the window's title and tree selection to
  // that folder.
  void aFolderTheAddInOpensIsShown() {
    ExplorerDesk d;
    call(d.explorer, "CurrentFolder", {ObjectRef(d.desk.spam())});
    QTRY_COMPARE(d.window.windowTitle(), QStringLiteral("Spam - OstrellaMail"));
    QCOMPARE(d.window.folderTree()->selectedFolder()->name(), std::string("Spam"));
  }

  void theSuitesAddInPutsItsBarAndShortcutIntoTheWindow() {
    testing::TempDir settingsDir;
    testing::IsolatedSettings settings(settingsDir.path());
    testing::store(settings::ImportOutlookSafeList, "1");
    testing::store(settings::AutoCheck, "False");
    testing::store(settings::ShowStats, "0");
    testing::store(settings::KnownTestSites, "http://127.0.0.1:1/");
    // Message boxes recorded by earlier slots are cleared, and the next one is answered with OK.
    MessageBox::clearShown();
    MessageBox::setNextAnswer(QMessageBox::Ok);  // the connection notice, if any
    MailDesk desk;
    auto app = std::make_shared<mailhost::HostApplication>(desk.store());
    auto explorer = app->openExplorer();
    // QPointer nulls itself when WA_DeleteOnClose deletes the window, which the close check below
    // waits for.
    QPointer<mailview::MailWindow> window = new mailview::MailWindow(app->mapiNamespace(), mailview::linkOf(explorer), 0);
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto site = mailhost::AddInSite::load(testing::binDir() / "libOstrellaForOutlook.so");
    QVERIFY2(site.ok(), site.ok() ? "" : site.error().message.c_str());
    QVERIFY((*site)->connect(app).ok());

    auto bar = [&]() -> QToolBar* {
      for (QToolBar* t : window->commandBars()->toolBars()) {
        if (t->windowTitle() == QLatin1String("Ostrella")) return t;
      }
      return nullptr;
    };
    QTRY_VERIFY(bar());
    QStringList captions;
    for (QAction* a : buttonsOf(bar())) captions << a->text();
    // Four actions. The last is the popup, whose action text is empty while its button shows
    // "Configure".
    QCOMPARE(captions, (QStringList{"Add to Blocked", "Add to SafeList", "Outlook Configuration", ""}));
    QVERIFY(!buttonsOf(bar())[0]->icon().isNull());
    auto* popup = qobject_cast<QToolButton*>(bar()->widgetForAction(buttonsOf(bar()).last()));
    QVERIFY(popup && popup->menu());
    QCOMPARE(popup->text(), QStringLiteral("Configure"));
    QCOMPARE(popup->menu()->actions().size(), 4);
    QTRY_VERIFY(!window->shortcutList()->findItems(QStringLiteral("Spam"), Qt::MatchExactly).isEmpty());

    // Closing the window tears the add-in down: its bar leaves the explorer.
    window->close();
    QTRY_VERIFY(window.isNull());
    auto bars = explorer->commandBars();
    // The bar is looked up in the explorer's model rather than the window, showing the add-in's
    // teardown removed it there.
    QVERIFY(!bars->byName("Ostrella"));
    // Disconnecting still succeeds after the window and the add-in's bar are gone.
    QVERIFY((*site)->disconnect().ok());
  }

  // Close must be raised while the window still exists. Its deletion comes later, so QTRY_ waits
  // for the pointer to clear.
  void closingTheWindowRaisesCloseOnceBeforeItGoes() {
    MailDesk desk;
    auto explorer = std::make_shared<mailhost::Explorer>(desk.mapi());
    int closes = 0;
    bool windowStood = false;
    QPointer<mailview::MailWindow> window = new mailview::MailWindow(desk.mapi(), mailview::linkOf(explorer), 0);
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto onClose = automation::advise(explorer, "Close", [&](std::vector<Variant>&) {
      ++closes;
      // Records at the moment the handler runs whether the window object still existed.
      windowStood = !window.isNull();
    }).value();
    window->show();
    QVERIFY(window->close());
    QCOMPARE(closes, 1);
    QVERIFY(windowStood);
    QTRY_VERIFY(window.isNull());
    // Deleting the window must not raise Close a second time.
    QCOMPARE(closes, 1);

    // Closed from the explorer's side, the window goes too.
    auto second = std::make_shared<mailhost::Explorer>(desk.mapi());
    QPointer<mailview::MailWindow> other = new mailview::MailWindow(desk.mapi(), mailview::linkOf(second), 0);
    other->setAttribute(Qt::WA_DeleteOnClose);
    other->show();
    // Close asked through the explorer's model closes its window, which then deletes itself.
    call(second, "Close");
    QTRY_VERIFY(other.isNull());
  }
};

// QTEST_MAIN creates the application and runs every private slot in order; the moc include
// supplies Q_OBJECT's code for a class defined in this .cpp file.
QTEST_MAIN(MailWindowTest)
#include "mail_window_test.moc"
