// The mail window offscreen over a sample Maildir: folder tree, messages,
// preview, the folder picker, the store changing under the window.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "mail_store/maildir.h"
#include "mail_view/folder_tree.h"
#include "mail_view/mail_window.h"
#include "mail_view/message_list.h"
#include "tests/mail_view/mail_desk.h"

using namespace ostrella;
using automation::ObjectRef;
using automation::Variant;
using ostrella::testing::kDeskMessages;
using ostrella::testing::MailDesk;

namespace {

QStringList treeLines(QTreeWidgetItem* row, int depth) {
  QStringList out{QString(depth * 2, ' ') + row->text(0)};
  for (int i = 0; i < row->childCount(); ++i) out += treeLines(row->child(i), depth + 1);
  return out;
}

QStringList folderLines(QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out += treeLines(tree->topLevelItem(i), 0);
  return out;
}

QStringList subjects(QTreeWidget* list) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(mailview::MessageList::kSubject);
  return out;
}

// Runs `answer` on the modal dialog that the next call opens.
void whenModal(std::function<void(QWidget*)> answer) {
  QTimer::singleShot(0, qApp, [answer] {
    // The dialog opens after the timer ran when the call starts later.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [answer, attempt] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        answer(modal);
        return;
      }
      QTimer::singleShot(10, qApp, *attempt);
    };
    (*attempt)();
  });
}

}  // namespace

class MailWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheFoldersInboxFirstAndItsMessages() {
    MailDesk desk;
    mailview::MailWindow window(desk.mapi(), {}, 0);
    QCOMPARE(folderLines(window.folderTree()),
             (QStringList{"Inbox", "Archive", "Spam", "  Old"}));
    QCOMPARE(window.folderTree()->selectedItems().first()->text(0), QStringLiteral("Inbox"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Inbox - OstrellaMail"));
    auto* list = window.messageList();
    QCOMPARE(list->topLevelItemCount(), static_cast<int>(std::size(kDeskMessages)));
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
    QVERIFY(window.showFolder(desk.spam()->entryId()));
    QCOMPARE(window.windowTitle(), QStringLiteral("Spam - OstrellaMail"));
    QCOMPARE(list->topLevelItemCount(), 0);
    QVERIFY(window.preview()->toPlainText().isEmpty());
  }

  void pickFolderAnswersWithTheChosenFolderOrNothing() {
    struct Case {
      const char* name;
      bool ok;
    } cases[] = {{"ok", true}, {"cancel", false}};
    for (const auto& c : cases) {
      MailDesk desk;
      mailview::MailWindow window(desk.mapi(), {}, 0);
      whenModal([&](QWidget* modal) {
        auto* picker = qobject_cast<mailview::FolderPickerDialog*>(modal);
        QVERIFY2(picker, c.name);
        QVERIFY(picker->tree()->selectFolder(desk.spam()->entryId()));
        auto* buttons = picker->findChild<QDialogButtonBox*>(QStringLiteral("buttons"));
        QTest::mouseClick(buttons->button(c.ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel), Qt::LeftButton);
      });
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

  void theWindowEndsItsPicker() {
    MailDesk desk;
    { mailview::MailWindow window(desk.mapi(), {}, 0); }
    // No window: PickFolder answers nothing instead of reaching a window gone.
    auto picked = desk.mapi()->call("PickFolder");
    QVERIFY(picked.ok());
    QVERIFY(picked->isEmpty());
  }

  void mailMovedOrDeliveredByOthersShowsWithoutPolling() {
    MailDesk desk;
    mailview::MailWindow window(desk.mapi(), {}, 0);
    auto* list = window.messageList();
    // Selected, then moved away by someone else: the row leaves, the
    // selection follows.
    list->topLevelItem(3)->setSelected(true);
    QCOMPARE(list->selectedMessages().size(), std::size_t{1});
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
    QVERIFY((*desk.inbox()->parent()->addFolder("Family")).get());
    QTRY_VERIFY(folderLines(window.folderTree()).contains(QStringLiteral("Family")));
  }
};

QTEST_MAIN(MailWindowTest)
#include "mail_window_test.moc"
