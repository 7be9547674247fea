// The Qt view of express-sim's headless windows, offscreen: it shows the
// toolbar another library put into the folder bar (texts, icons, enabled
// state), mirrors the folder tree and the message list, and what a person
// does in it reaches the headless windows; and the program with --view
// still answers its control interface.
#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <string>
#include <vector>

#include "sim/express/express_console.h"
#include "sim/express_view/express_view.h"
#include "tests/gui/express_view_fixture.h"

using namespace ostrella;
using ostrella::testing::ExpressDesk;

namespace {

// Lists the item's text and then its children's, depth first, indented two spaces per level:
// "Local Folders" at depth 0, its child "Inbox" as "  Inbox".
QStringList treeTexts(QTreeWidgetItem* item, int depth) {
  QStringList out{QString(depth * 2, ' ') + item->text(0)};
  for (int i = 0; i < item->childCount(); ++i) out += treeTexts(item->child(i), depth + 1);
  return out;
}

QStringList folderLines(QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out += treeTexts(tree->topLevelItem(i), 0);
  return out;
}

// Lists the folders whose parent is `parent`, in the store's order, each followed by its own
// children; a folder that is its own parent is skipped so the recursion can't loop on it. Tests
// start at the root with depth 1 because the view's top item "Local Folders" takes depth 0.
QStringList storeLines(const sim::ExpressStore& store, sim::FolderId parent, int depth) {
  QStringList out;
  for (const auto& f : store.folders()) {
    if (f.parent != parent || f.id == parent) continue;
    out << QString(depth * 2, ' ') + QString::fromStdString(f.name);
    out += storeLines(store, f.id, depth + 1);
  }
  return out;
}

// Drops separators so that index i matches kSampleButtons[i].
QList<QAction*> buttons(QToolBar* bar) {
  QList<QAction*> out;
  for (QAction* a : bar->actions()) {
    if (!a->isSeparator()) out << a;
  }
  return out;
}

// Searches the whole tree for an exact text match and returns the first, or null when none
// matches.
QTreeWidgetItem* findFolder(QTreeWidget* tree, const QString& name) {
  auto found = tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.first();
}

}  // namespace

class ExpressViewTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheToolbarWithItsTextsIconsAndState() {
    ExpressDesk desk;
    sim::ExpressView view(desk.windows(), [&] { desk.windows().pump(); });
    QCOMPARE(view.windowTitle(), QStringLiteral("Outlook Express"));
    auto actions = buttons(view.folderBar());
    QCOMPARE(actions.size(), static_cast<qsizetype>(std::size(testing::kSampleButtons)));
    for (int i = 0; i < actions.size(); ++i) {
      const auto& want = testing::kSampleButtons[i];
      QCOMPARE(actions[i]->text(), QString::fromLatin1(want.text));
      QCOMPARE(actions[i]->data().toInt(), want.command);
      QVERIFY(actions[i]->isEnabled());
      // The icon is the image the library gave, pixel for pixel.
      QImage expected = QImage::fromData(QByteArray::fromStdString(testing::sampleIconPng(i))).convertToFormat(QImage::Format_ARGB32);
      QVERIFY2(!actions[i]->icon().isNull(), want.text);
      QImage shown = actions[i]->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
      QCOMPARE(shown, expected);
    }
    // A button the library disables shows disabled after the next refresh.
    win::SendMessage(desk.toolbar(), win::TB_ENABLEBUTTON, 40003, 0);
    view.refresh();
    QVERIFY(!buttons(view.folderBar())[2]->isEnabled());
    QVERIFY(buttons(view.folderBar())[3]->isEnabled());
  }

  void clickingAButtonReachesTheFolderBarFrameAsACommand() {
    ExpressDesk desk;
    sim::ExpressView view(desk.windows(), [&] { desk.windows().pump(); });
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Index 3 is "Reports", command 40004; its tool button is clicked with the mouse.
    auto* reports = qobject_cast<QToolButton*>(view.folderBar()->widgetForAction(buttons(view.folderBar())[3]));
    QVERIFY(reports);
    QTest::mouseClick(reports, Qt::LeftButton);
    // The command list is checked right after the click, with no wait in between.
    QCOMPARE(ExpressDesk::commands(), std::vector<int>{40004});
    // A disabled button sends nothing.
    win::SendMessage(desk.toolbar(), win::TB_ENABLEBUTTON, 40001, 0);
    view.refresh();
    buttons(view.folderBar())[0]->trigger();
    QCOMPARE(ExpressDesk::commands(), std::vector<int>{40004});
  }

  void mirrorsTheFolderTreeAndTheOpenFoldersMessages() {
    ExpressDesk desk;
    sim::ExpressView view(desk.windows(), [&] { desk.windows().pump(); });
    QCOMPARE(folderLines(view.folderTree()), QStringList{"Local Folders"} + storeLines(desk.store(), desk.store().root(), 1));
    QVERIFY(folderLines(view.folderTree()).contains(QStringLiteral("  Spam")));
    QCOMPARE(view.folderTree()->currentItem()->text(0), QStringLiteral("Inbox"));
    QCOMPARE(view.folderTitle()->text(), QStringLiteral("Inbox"));
    QCOMPARE(view.messageList()->topLevelItemCount(), static_cast<int>(std::size(testing::kSampleMessages)));
    for (int i = 0; i < view.messageList()->topLevelItemCount(); ++i) {
      const auto* item = view.messageList()->topLevelItem(i);
      QCOMPARE(item->text(0), QString::fromLatin1(testing::kSampleMessages[i].subject));
      QCOMPARE(item->text(1), QString::fromLatin1(testing::kSampleMessages[i].sender));
    }
    // A folder made behind the view's back shows after the next refresh.
    QVERIFY(desk.store().createFolder(desk.store().inbox(), "Family").ok());
    desk.windows().refresh();
    view.refresh();
    QCOMPARE(folderLines(view.folderTree()), QStringList{"Local Folders"} + storeLines(desk.store(), desk.store().root(), 1));
    QVERIFY(folderLines(view.folderTree()).contains(QStringLiteral("    Family")));
  }

  void selectingAFolderInTheViewOpensItInTheProgram() {
    ExpressDesk desk;
    sim::ExpressView view(desk.windows(), [&] { desk.windows().pump(); });
    QTreeWidgetItem* spam = findFolder(view.folderTree(), QStringLiteral("Spam"));
    QVERIFY(spam);
    // Setting the view's current item opens the folder in the headless windows at once; the title
    // is checked with QTRY_COMPARE because it may update later.
    view.folderTree()->setCurrentItem(spam);
    QCOMPARE(desk.windows().currentFolder(), desk.spam());
    QCOMPARE(win::TreeView_GetItemText(desk.windows().folderTree(), win::TreeView_GetSelection(desk.windows().folderTree())), "Spam");
    QTRY_COMPARE(view.folderTitle()->text(), QStringLiteral("Spam"));
    QCOMPARE(view.messageList()->topLevelItemCount(), 1);
    QCOMPARE(view.messageList()->topLevelItem(0)->text(0), QStringLiteral("Cheap watches"));
    // And the program's own choice shows in the view.
    desk.windows().openFolder(desk.store().inbox());
    view.refresh();
    QCOMPARE(view.folderTree()->currentItem()->text(0), QStringLiteral("Inbox"));
    QCOMPARE(view.messageList()->topLevelItemCount(), static_cast<int>(std::size(testing::kSampleMessages)));
  }

  void mirrorsTheMessageSelectionBothWays() {
    ExpressDesk desk;
    sim::ExpressView view(desk.windows(), [&] { desk.windows().pump(); });
    win::HWND list = desk.windows().messageList();
    // The view's selection goes to the list view.
    view.messageList()->topLevelItem(1)->setSelected(true);
    view.messageList()->topLevelItem(3)->setSelected(true);
    QCOMPARE(win::ListView_GetSelectedCount(list), 2);
    // Walking from -1 finds the first selected item, 1, and walking from 1 finds the next, 3.
    QCOMPARE(win::ListView_GetNextItem(list, -1, win::LVNI_SELECTED), 1);
    QCOMPARE(win::ListView_GetNextItem(list, 1, win::LVNI_SELECTED), 3);
    // The list view's selection comes to the view.
    win::ListView_SetItemState(list, -1, 0, win::LVIS_SELECTED);
    win::ListView_SetItemState(list, 2, win::LVIS_SELECTED, win::LVIS_SELECTED);
    view.refresh();
    QList<QTreeWidgetItem*> selected = view.messageList()->selectedItems();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first()->text(0), QString::fromLatin1(testing::kSampleMessages[2].subject));
  }

  void showsTheFocusAndTheOpenDialogs() {
    ExpressDesk desk;
    sim::ExpressView view(desk.windows(), [&] { desk.windows().pump(); });
    QCOMPARE(view.focusLine()->text(),
             QStringLiteral("Focus: ATL:SysListView32 \"Outlook Express Message List\" in \"Outlook Express\""));
    QCOMPARE(view.dialogList()->count(), 0);
    // Create Folder, opened by its keystroke.
    sim::pressChord("ctrl+shift+e");
    desk.windows().pump();
    view.refresh();
    QCOMPARE(view.dialogList()->count(), 1);
    QCOMPARE(view.dialogList()->item(0)->text(), QStringLiteral("\"Create Folder\" (active)"));
    QCOMPARE(view.focusLine()->text(), QStringLiteral("Focus: Edit \"\" in \"Create Folder\""));
    sim::pressChord("escape");
    desk.windows().pump();
    view.refresh();
    QCOMPARE(view.dialogList()->count(), 0);
  }

  // express-sim --view: the control interface answers while the view shows,
  // and the keystrokes it takes still reach the program's windows.
  void theProgramWithItsViewAnswersItsControlInterface() {
    testing::TempDir dir;
    testing::IsolatedSettings settings(dir.path());
    // The store root is written under this identity's key so the program opens its store in the
    // temporary folder.
    const std::string identity = "{50000000-0000-4000-8000-000000000002}";
    testing::store(RootKey::kCurrentUser, "Identities\\" + identity + "\\" + std::string(sim::kExpressKey), "Store Root",
                   (dir.path() / "store").string());
    testing::ChildProcess sim({(testing::binDir() / "express-sim").string(), "--identity", identity, "--view"}, true);
    // The program must print "ready" before it takes commands; value_or gives a readable failure
    // if it printed nothing.
    QCOMPARE(sim.readLine().value_or("(nothing)"), std::string("ready"));
    // Sends one command and collects the lines up to "ok" or a line starting with "error: ",
    // returning them with that last line; if output ends first, "(no answer)" is appended.
    auto command = [&sim](const std::string& line) {
      sim.writeInput(line + "\n");
      std::string answer;
      while (auto got = sim.readLine()) {
        if (*got == "ok" || got->rfind("error: ", 0) == 0) return answer + *got;
        answer += *got + "\n";
      }
      return answer + "(no answer)";
    };
    // Opens Create Folder, types the name and confirms; "folders" then lists Spam one level down,
    // indented by two spaces.
    QCOMPARE(command("keys ctrl+shift+e"), std::string("ok"));
    QCOMPARE(command("type Spam"), std::string("ok"));
    QCOMPARE(command("keys enter"), std::string("ok"));
    QVERIFY(command("folders").find("  Spam\n") != std::string::npos);
    QCOMPARE(command("quit"), std::string("ok"));
    // The program must end with status 0 after quit; -1 marks a failed wait.
    QCOMPARE(sim.wait().value_or(-1), 0);
  }

  // Without a display, --view says so and ends instead of Qt aborting.
  void theProgramWithItsViewNeedsADisplay() {
    testing::TempDir dir;
    testing::IsolatedSettings settings(dir.path());
    const std::string identity = "{50000000-0000-4000-8000-000000000003}";
    testing::store(RootKey::kCurrentUser, "Identities\\" + identity + "\\" + std::string(sim::kExpressKey), "Store Root",
                   (dir.path() / "store").string());
    // Each display variable is unset so Qt has no platform to connect to.
    testing::ScopedEnv noX("DISPLAY", std::nullopt), noWayland("WAYLAND_DISPLAY", std::nullopt),
        noPlatform("QT_QPA_PLATFORM", std::nullopt);
    // "quit" is given as input so the run ends even if the program does reach its command loop.
    auto run = testing::runCommand({(testing::binDir() / "express-sim").string(), "--identity", identity, "--view"}, "quit\n");
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.find("--view needs a display") != std::string::npos, run.err.c_str());
    // It must stop before announcing it is ready.
    QVERIFY(run.out.find("ready") == std::string::npos);
  }
};

// Creates the application object and runs each private slot as a test, with init and cleanup
// around every one.
QTEST_MAIN(ExpressViewTest)
#include "express_view_test.moc"
