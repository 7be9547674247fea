// The control panel's list pages and entry dialog offscreen, as tables:
// every text and object name in each edition, the dialog's OK rule, and Add,
// Edit, Remove and Remove All on all three pages with their edge cases; the
// Configure page's switches; keyboard use; the log tags of failed writes;
// and a hive another program changes while a page is open.
#include <QCheckBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <string>

#include "common/lists.h"
#include "common/log.h"
#include "common/settings.h"
#include "control/frm_add_edit_list.h"
#include "control/frm_configure.h"
#include "control/list_pages.h"
#include "platform/hive.h"
#include "tests/support/test_env.h"
#include "widgets/message_box.h"

using ostrella::MessageBox;
using ostrella::control::frmAddEditList;
using ostrella::control::frmBlockedList;
using ostrella::control::frmConfigure;
using ostrella::control::frmSafeList;
using ostrella::control::ListEditor;
namespace settings = ostrella::settings;
namespace testing = ostrella::testing;

namespace {

// These values index listOf, makePage and add()'s caption array, so their order must stay
// SafeList, Blocked, Configure.
enum Page { kSafe, kBlocked, kConfigure };

// The Configure page edits the secondary (protected) address list; the default branch covers
// kConfigure and any other value.
const ostrella::Setting& listOf(int page) {
  switch (page) {
    case kSafe: return settings::WhiteList;
    case kBlocked: return settings::BlackList;
    default: return settings::SeconaryEmailList;
  }
}

// Pages are built without a parent, so the unique_ptr owns and deletes them. Each page shows its
// list as soon as it is constructed, so tests store the list before calling this.
std::unique_ptr<QWidget> makePage(int page) {
  switch (page) {
    case kSafe: return std::make_unique<frmSafeList>();
    case kBlocked: return std::make_unique<frmBlockedList>();
    default: return std::make_unique<frmConfigure>();
  }
}

// Each page has exactly one list box, so the first QListWidget found is that box.
QListWidget* listBox(QWidget* page) { return page->findChild<QListWidget*>(); }

// Item texts in row order, so joining them with '^' is comparable with the stored text.
QStringList items(QWidget* page) {
  QStringList all;
  QListWidget* box = listBox(page);
  for (int i = 0; i < box->count(); ++i) all << box->item(i)->text();
  return all;
}

// A failed QVERIFY2 returns only from this helper; the calling test goes on to its own checks,
// which then fail.
void click(QWidget* page, const char* button) {
  auto* b = page->findChild<QPushButton*>(QLatin1String(button));
  QVERIFY2(b, button);
  b->click();
}

// -1 leaves no row selected, for the "nothing selected" rows.
void select(QWidget* page, int row) {
  if (row >= 0) listBox(page)->setCurrentRow(row);
}

// Texts of all message boxes recorded since init, in the order they were shown.
QStringList shownTexts() {
  QStringList texts;
  for (const auto& box : MessageBox::shown()) texts << box.text;
  return texts;
}

// Stored list as text, for comparing with the expected value and with the list box joined by '^'.
QString store(int page) { return QString::fromStdString(testing::stored(listOf(page))); }

}  // namespace

class ControlPagesTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::IsolatedSettings> isolated_;

  // The two columns shared by the list tests: the page, and the list stored before that page is
  // built.
  void addPageColumns() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("before");
  }

 private slots:
  void initTestCase() { ostrella::internal::setProgramForTests("OstrellaControl"); }
  // Clears recorded boxes, queued answers and recorded dialogs, so one row's leftovers never feed
  // the next row.
  void init() {
    dir_ = std::make_unique<testing::TempDir>();
    isolated_ = std::make_unique<testing::IsolatedSettings>(dir_->path());
    MessageBox::clearShown();
    frmAddEditList::clearAsked();
  }
  void cleanup() {
    // A test that left an answer unused asked for fewer boxes than it meant.
    MessageBox::clearShown();
    // Also drops any dialog answers left queued by the test.
    frmAddEditList::clearAsked();
    isolated_.reset();
    dir_.reset();
  }

  void pageTexts_data() {
    QTest::addColumn<QString>("edition");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    const struct {
      int page;
      const char* name;
      const char* text;
    } common[] = {
        {kSafe, "lblHeader", "SafeList"},
        {kSafe, "lblText1", "Email addresses listed in your SafeList will always be delivered to your inbox."},
        {kSafe, "lblText2",
         "By clicking on the SafeList button in your email client toolbar you insure that you will receive future "
         "message from that address in the future."},
        {kSafe, "cmdAdd", "&Add"},
        {kSafe, "cmdEdit", "&Edit"},
        {kSafe, "cmdRemove", "&Remove"},
        {kSafe, "cmdRemoveAll", "Rem&ove All"},
        {kSafe, "lstWhiteList", ""},
        {kBlocked, "lblHeader", "Blocked"},
        {kBlocked, "lblText1",
         "By clicking on the Ostrella button in your toolbar, you block a spammer from sending you unsolicited email "
         "messages from that address."},
        {kBlocked, "cmdAdd", "&Add"},
        {kBlocked, "cmdEdit", "&Edit"},
        {kBlocked, "cmdRemove", "&Remove"},
        {kBlocked, "cmdRemoveAll", "Rem&ove All"},
        {kBlocked, "lstBlockedList", ""},
        {kConfigure, "lblHeader", "Configure"},
        {kConfigure, "lblText1", "You can modify additional personal preferences here."},
        {kConfigure, "fraProtected", "Protected Email Addresses"},
        {kConfigure, "fraSettings", "Additional Settings"},
        {kConfigure, "chkOnlySafeSenders", "Only accept emails from people on my SafeList"},
        {kConfigure, "chkNotify", "Notify me when new spam is received"},
        {kConfigure, "cmdAdd", "&Add"},
        {kConfigure, "cmdRemove", "&Remove"},
        {kConfigure, "cmdApplyChanges", "A&pply"},
        {kConfigure, "lstSecondary", ""},
    };
    // Every entry in common is checked in all three editions. The empty edition appears as
    // "standard" in row names so the names stay readable and unique.
    for (const char* edition : {"", "BRWL", "TRN1"})
      for (const auto& c : common)
        QTest::addRow("%s %d %s", *edition ? edition : "standard", c.page, c.name)
            << edition << c.page << c.name << c.text;
    const QString ostrellaBlocked = QStringLiteral(
        "That message is then reported as spam to the Ostrella community.  Once enough members report that message "
        "as spam it is globally blocked.");
    const QString ostrellaProtects = QStringLiteral(
        "Ostrella automatically protects your primary email address as well as the secondary addresses that you "
        "read email from.");
    // TRN1 shows the standard texts. Only BRWL has its own Blocked and Configure wording.
    QTest::newRow("standard blocked text") << "" << int(kBlocked) << "lblText2" << ostrellaBlocked;
    QTest::newRow("TRN1 blocked text") << "TRN1" << int(kBlocked) << "lblText2" << ostrellaBlocked;
    QTest::newRow("BRWL blocked text")
        << "BRWL" << int(kBlocked) << "lblText2"
        << "That message is then reported as spam to the Brightwall community.  Once enough members report that "
           "message as spam it is Globally Blocked.";
    QTest::newRow("standard protects") << "" << int(kConfigure) << "lblText2" << ostrellaProtects;
    QTest::newRow("TRN1 protects") << "TRN1" << int(kConfigure) << "lblText2" << ostrellaProtects;
    QTest::newRow("BRWL protects")
        << "BRWL" << int(kConfigure) << "lblText2"
        << "Brightwall automatically protects your primary email address as well as several secondary addresses "
           "that you check from your computer.";
    for (const char* edition : {"", "BRWL"}) {
      // For standard and BRWL, the primary labels show fixed captions and the EmailAddress that
      // pageTexts stores.
      QTest::addRow("%s primary", edition) << edition << int(kConfigure) << "lblPrimary" << "Primary Address:";
      QTest::addRow("%s address", edition) << edition << int(kConfigure) << "lblPrimaryAddress" << "me@home.example";
      QTest::addRow("%s secondary", edition) << edition << int(kConfigure) << "lblSecondary"
                                             << "Secondary Addresses:";
    }
    // The partner edition without addresses empties the three labels.
    for (const char* name : {"lblPrimary", "lblPrimaryAddress", "lblSecondary"})
      QTest::addRow("TRN1 %s", name) << "TRN1" << int(kConfigure) << name << "";
  }
  void pageTexts() {
    QFETCH(QString, edition);
    QFETCH(int, page);
    QFETCH(QString, name);
    QFETCH(QString, text);
    // Both settings are stored before the page is built, because the page reads them when it is
    // constructed.
    testing::store(settings::Custom, edition.toStdString());
    testing::store(settings::EmailAddress, "me@home.example");
    auto w = makePage(page);
    // Looked up by object name, so each row also checks that the control carries the name.
    QWidget* control = w->findChild<QWidget*>(name);
    QVERIFY(control);
    // A control with no "text" property, such as a list box, yields an invalid value and so
    // compares as "". A group box has no text either, so its title is used instead.
    QString shown = control->property("text").toString();
    if (auto* frame = qobject_cast<QGroupBox*>(control)) shown = frame->title();
    QCOMPARE(shown, text);
  }

  void dialog_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("entry");  // the entry text afterwards (the caller set "caller")
    QTest::addColumn<bool>("invalid");   // "Invalid entry" shown, dialog still open
    // A value of only spaces, or an empty value, counts as empty and is refused. A tab counts as
    // text, and text is kept untrimmed.
    QTest::newRow("an address") << "a@b.example" << true << "a@b.example" << false;
    QTest::newRow("spaces kept around text") << "  a@b.example " << true << "  a@b.example " << false;
    QTest::newRow("spaces only") << "   " << true << "caller" << true;
    QTest::newRow("nothing") << "" << true << "caller" << true;
    QTest::newRow("a tab is text") << "\t" << true << "\t" << false;
    QTest::newRow("cancel keeps the caller's text") << "x@y.example" << false << "caller" << false;
  }
  void dialog() {
    QFETCH(QString, typed);
    QFETCH(bool, ok);
    QFETCH(QString, entry);
    QFETCH(bool, invalid);
    frmAddEditList d;
    QCOMPARE(d.objectName(), QStringLiteral("frmAddEditList"));
    QCOMPARE(d.lblEmail->text(), QStringLiteral("Enter email address:"));
    QCOMPARE(d.cmdOK->text(), QStringLiteral("OK"));
    QCOMPARE(d.cmdCancel->text(), QStringLiteral("Cancel"));
    // entryText goes in and out: load() copies it into the field, and only an accepted OK writes
    // the field back.
    d.entryText = QStringLiteral("caller");
    d.load();
    QCOMPARE(d.txtEmail->text(), QStringLiteral("caller"));
    d.show();
    d.txtEmail->setText(typed);
    // Queues OK for the "Invalid entry" box; the box closes and the dialog stays open.
    if (invalid) MessageBox::setNextAnswer(QMessageBox::Ok);
    (ok ? d.cmdOK : d.cmdCancel)->click();
    QCOMPARE(d.entryText, entry);
    // The dialog stays visible only when OK refused the entry.
    QCOMPARE(d.isVisible(), invalid);
    QCOMPARE(shownTexts(), invalid ? QStringList{"Invalid entry"} : QStringList{});
    // The refusal box offers only an OK button.
    if (invalid) QCOMPARE(MessageBox::shown().front().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  }

  void add_data() {
    addPageColumns();
    QTest::addColumn<QStringList>("answers");  // typed texts, each with OK; "<cancel>" presses Cancel
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("boxes");
    for (int page : {kSafe, kBlocked, kConfigure}) {
      // The duplicate check is exact and case-sensitive. An exact copy is silently not added,
      // while another case of an entry is added. Empty pieces already stored stay in place.
      QTest::addRow("%d to empty", page) << page << "" << QStringList{"a@x.example"} << "a@x.example" << QStringList{};
      QTest::addRow("%d appended", page) << page << "a@x.example" << QStringList{"b@x.example"}
                                         << "a@x.example^b@x.example" << QStringList{};
      QTest::addRow("%d other case is another entry", page)
          << page << "a@x.example" << QStringList{"A@X.example"} << "a@x.example^A@X.example" << QStringList{};
      QTest::addRow("%d exact duplicate", page) << page << "a@x.example^b@x.example" << QStringList{"b@x.example"}
                                                << "a@x.example^b@x.example" << QStringList{};
      // A refused entry keeps the same dialog open, so the second answer goes into that dialog;
      // asked() still holds one dialog.
      QTest::addRow("%d spaces only, then cancel", page)
          << page << "a@x.example" << QStringList{"  ", "<cancel>"} << "a@x.example" << QStringList{"Invalid entry"};
      QTest::addRow("%d spaces only, then an address", page)
          << page << "" << QStringList{" ", "c@x.example"} << "c@x.example" << QStringList{"Invalid entry"};
      QTest::addRow("%d spaces around are kept", page)
          << page << "a@x.example" << QStringList{" b@x.example  "} << "a@x.example^ b@x.example  " << QStringList{};
      QTest::addRow("%d cancelled", page) << page << "a@x.example" << QStringList{"<cancel>"} << "a@x.example"
                                          << QStringList{};
      QTest::addRow("%d beside an empty piece", page) << page << "a^^b" << QStringList{"c"} << "a^^b^c"
                                                      << QStringList{};
    }
  }
  void add() {
    QFETCH(int, page);
    QFETCH(QString, before);
    QFETCH(QStringList, answers);
    QFETCH(QString, after);
    QFETCH(QStringList, boxes);
    testing::store(listOf(page), before.toStdString());
    auto w = makePage(page);
    // Answers are used in queue order. A null text with false stands for Cancel.
    for (const QString& a : answers) frmAddEditList::setNextAnswer(a == "<cancel>" ? QString() : a, a != "<cancel>");
    // Queues one OK for each box the row expects.
    for (qsizetype i = 0; i < boxes.size(); ++i) MessageBox::setNextAnswer(QMessageBox::Ok);
    click(w.get(), "cmdAdd");
    QCOMPARE(store(page), after);
    QCOMPARE(items(w.get()).join('^'), after);  // the list box stays in step
    QCOMPARE(shownTexts(), boxes);
    const char* captions[] = {"Ostrella - Add to SafeList", "Ostrella - Add to Blocked List",
                              "Ostrella - Add Protected Email Addresses"};
    // One dialog per click. It carries the page's caption and opens with an empty entry.
    QCOMPARE(frmAddEditList::asked().size(), 1);
    QCOMPARE(frmAddEditList::asked().front().caption, QString::fromLatin1(captions[page]));
    QCOMPARE(frmAddEditList::asked().front().entry, QString());
  }

  void edit_data() {
    addPageColumns();
    QTest::addColumn<int>("row");  // -1: nothing selected
    QTest::addColumn<QString>("typed");  // "<cancel>" presses Cancel
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("boxes");
    for (int page : {kSafe, kBlocked}) {
      // Edit replaces every stored piece exactly equal to the selected text: a^b^a with row 0 set
      // to c gives c^b^c. An edit into an existing exact entry is dropped instead of duplicated,
      // while another case replaces the piece. An empty piece can be edited.
      QTest::addRow("%d one entry", page) << page << "a@x^b@x^c@x" << 1 << "B@y" << "a@x^B@y^c@x" << QStringList{};
      QTest::addRow("%d domain that ends a longer entry", page)
          << page << "a@x.example^x.example" << 1 << "y.example" << "a@x.example^y.example" << QStringList{};
      QTest::addRow("%d into an existing entry", page) << page << "a@x^b@x" << 0 << "b@x" << "a@x^b@x"
                                                       << QStringList{};
      QTest::addRow("%d into another case of one", page) << page << "a@x^b@x" << 0 << "B@x" << "B@x^b@x"
                                                         << QStringList{};
      QTest::addRow("%d unchanged", page) << page << "a@x^b@x" << 0 << "a@x" << "a@x^b@x" << QStringList{};
      QTest::addRow("%d cancelled", page) << page << "a@x^b@x" << 0 << "<cancel>" << "a@x^b@x" << QStringList{};
      QTest::addRow("%d nothing selected", page)
          << page << "a@x^b@x" << -1 << "<none>" << "a@x^b@x" << QStringList{"Please select an item to edit"};
      QTest::addRow("%d an empty piece", page) << page << "a^^b" << 1 << "c" << "a^c^b" << QStringList{};
      QTest::addRow("%d every copy", page) << page << "a^b^a" << 0 << "c" << "c^b^c" << QStringList{};
    }
  }
  void edit() {
    QFETCH(int, page);
    QFETCH(QString, before);
    QFETCH(int, row);
    QFETCH(QString, typed);
    QFETCH(QString, after);
    QFETCH(QStringList, boxes);
    testing::store(listOf(page), before.toStdString());
    auto w = makePage(page);
    select(w.get(), row);
    if (typed != "<none>") frmAddEditList::setNextAnswer(typed == "<cancel>" ? QString() : typed, typed != "<cancel>");
    for (qsizetype i = 0; i < boxes.size(); ++i) MessageBox::setNextAnswer(QMessageBox::Ok);
    click(w.get(), "cmdEdit");
    QCOMPARE(store(page), after);
    QCOMPARE(items(w.get()).join('^'), after);
    QCOMPARE(shownTexts(), boxes);
    // With a row selected, the dialog opens prefilled with that row's stored piece.
    if (row >= 0) {
      QCOMPARE(frmAddEditList::asked().front().caption,
               page == kSafe ? QStringLiteral("Ostrella - Edit SafeList") : QStringLiteral("Ostrella - Edit Blocked List"));
      QCOMPARE(frmAddEditList::asked().front().entry, before.split('^').at(row));
    }
  }

  void remove_data() {
    addPageColumns();
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("boxes");
    for (int page : {kSafe, kBlocked, kConfigure}) {
      // Remove takes every piece exactly equal to the selected one, with no question: a^b^a with
      // row 2 selected gives b. Another case of the entry stays, and an empty piece can be
      // removed.
      QTest::addRow("%d middle", page) << page << "a@x^b@x^c@x" << 1 << "a@x^c@x" << QStringList{};
      QTest::addRow("%d the only one", page) << page << "a@x" << 0 << "" << QStringList{};
      QTest::addRow("%d domain that ends a longer entry", page)
          << page << "a@x.example^x.example" << 1 << "a@x.example" << QStringList{};
      QTest::addRow("%d other case stays", page) << page << "a@x^A@X" << 0 << "A@X" << QStringList{};
      QTest::addRow("%d an empty piece", page) << page << "a^^b" << 1 << "a^b" << QStringList{};
      QTest::addRow("%d every copy", page) << page << "a^b^a" << 2 << "b" << QStringList{};
      QTest::addRow("%d nothing selected", page)
          << page << "a@x^b@x" << -1 << "a@x^b@x" << QStringList{"Please select an item to remove"};
    }
  }
  void remove() {
    QFETCH(int, page);
    QFETCH(QString, before);
    QFETCH(int, row);
    QFETCH(QString, after);
    QFETCH(QStringList, boxes);
    testing::store(listOf(page), before.toStdString());
    auto w = makePage(page);
    select(w.get(), row);
    // Queues one OK for each box the row expects.
    for (qsizetype i = 0; i < boxes.size(); ++i) MessageBox::setNextAnswer(QMessageBox::Ok);
    click(w.get(), "cmdRemove");
    QCOMPARE(store(page), after);
    QCOMPARE(items(w.get()).join('^'), after);
    QCOMPARE(shownTexts(), boxes);  // no confirmation is asked
  }

  void removeAll_data() {
    addPageColumns();
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("question");
    const QString safe = QStringLiteral("Are you sure you want to remove all entries from your SafeList?");
    const QString blocked = QStringLiteral("Are you sure you want to remove all entries from your Blocked List?");
    // Remove All always asks Yes/No, even on an empty list. Yes empties the list, empty pieces
    // included; No keeps it unchanged.
    QTest::newRow("safe, yes") << int(kSafe) << "a^b^^c" << true << "" << safe;
    QTest::newRow("safe, no") << int(kSafe) << "a^b^^c" << false << "a^b^^c" << safe;
    QTest::newRow("blocked, yes") << int(kBlocked) << "a^b" << true << "" << blocked;
    QTest::newRow("blocked, no") << int(kBlocked) << "a^b" << false << "a^b" << blocked;
    QTest::newRow("blocked, empty list") << int(kBlocked) << "" << true << "" << blocked;
  }
  void removeAll() {
    QFETCH(int, page);
    QFETCH(QString, before);
    QFETCH(bool, yes);
    QFETCH(QString, after);
    QFETCH(QString, question);
    testing::store(listOf(page), before.toStdString());
    auto w = makePage(page);
    // Answers the confirmation question.
    MessageBox::setNextAnswer(yes ? QMessageBox::Yes : QMessageBox::No);
    click(w.get(), "cmdRemoveAll");
    QCOMPARE(store(page), after);
    QCOMPARE(items(w.get()).join('^'), after);
    QCOMPARE(shownTexts(), QStringList{question});
    // The question offers exactly Yes and No.
    QCOMPARE(MessageBox::shown().front().buttons, QMessageBox::Yes | QMessageBox::No);
  }

  void loadShowsEveryPiece_data() {
    addPageColumns();
    QTest::addColumn<QStringList>("shown");
    for (int page : {kSafe, kBlocked, kConfigure}) {
      QTest::addRow("%d empty", page) << page << "" << QStringList{};
      // Loading splits on '^' without trimming or dropping anything. A trailing separator gives a
      // final empty item, and "^" alone gives two empty items.
      QTest::addRow("%d in stored order", page) << page << "b^a^C" << QStringList{"b", "a", "C"};
      QTest::addRow("%d empty pieces", page) << page << "a^^b^" << QStringList{"a", "", "b", ""};
      QTest::addRow("%d one separator", page) << page << "^" << QStringList{"", ""};
    }
  }
  void loadShowsEveryPiece() {
    QFETCH(int, page);
    QFETCH(QString, before);
    QFETCH(QStringList, shown);
    testing::store(listOf(page), before.toStdString());
    auto w = makePage(page);
    QCOMPARE(items(w.get()), shown);
  }

  void bytesThatAreNoTextAreRemovedExactly() {
    // Latin-1 "é" from another program: shown as a replacement character,
    // removed as its own bytes.
    testing::store(settings::WhiteList, std::string("caf\xE9@x^b@x"));
    frmSafeList w;
    w.lstWhiteList->setCurrentRow(0);
    w.cmdRemove->click();
    // Only the one entry with the non-text byte was removed; the other entry's bytes are
    // unchanged.
    QCOMPARE(testing::stored(settings::WhiteList), std::string("b@x"));
  }

  void configureSwitches_data() {
    QTest::addColumn<QString>("safeSendersOnly");  // "<absent>": no value
    QTest::addColumn<QString>("alert");
    QTest::addColumn<bool>("onlySafe");
    QTest::addColumn<bool>("notify");
    // Only an exact "True" checks the SafeSendersOnly box. Notify is cleared only by an exact
    // "False", so an absent, empty or lower-case value leaves it checked.
    QTest::newRow("absent") << "<absent>" << "<absent>" << false << true;
    QTest::newRow("True False") << "True" << "False" << true << false;
    QTest::newRow("lower case counts as not True") << "true" << "false" << false << true;
    QTest::newRow("False True") << "False" << "True" << false << true;
    QTest::newRow("empty") << "" << "" << false << true;
  }
  void configureSwitches() {
    QFETCH(QString, safeSendersOnly);
    QFETCH(QString, alert);
    QFETCH(bool, onlySafe);
    QFETCH(bool, notify);
    if (safeSendersOnly != "<absent>") testing::store(settings::SafeSendersOnly, safeSendersOnly.toStdString());
    if (alert != "<absent>") testing::store(settings::AlertNewSpamFound, alert.toStdString());
    frmConfigure w;
    QCOMPARE(w.chkOnlySafeSenders->isChecked(), onlySafe);
    QCOMPARE(w.chkNotify->isChecked(), notify);
    // Apply writes both switches as the boxes show them, flipped here.
    w.chkOnlySafeSenders->setChecked(!onlySafe);
    w.chkNotify->setChecked(!notify);
    w.cmdApplyChanges->click();
    // Apply writes exactly "True" or "False", in that case.
    QCOMPARE(testing::stored(settings::SafeSendersOnly), std::string(!onlySafe ? "True" : "False"));
    QCOMPARE(testing::stored(settings::AlertNewSpamFound), std::string(!notify ? "True" : "False"));
  }

  void applyLeavesTheListAlone() {
    testing::store(settings::SeconaryEmailList, "a@x");
    // The page loads one entry; the list then changes underneath it. Apply writes only the two
    // switches, so the newer list survives.
    frmConfigure w;
    testing::store(settings::SeconaryEmailList, "a@x^b@x");
    w.cmdApplyChanges->click();
    QCOMPARE(testing::stored(settings::SeconaryEmailList), std::string("a@x^b@x"));
  }

  void keyboard() {
    testing::store(settings::BlackList, "a@x^b@x");
    frmBlockedList w;
    w.show();
    // Keys go to the list, which must have focus and a current row.
    w.lstBlockedList->setFocus();
    w.lstBlockedList->setCurrentRow(0);
    // Enter edits the selected entry.
    frmAddEditList::setNextAnswer(QStringLiteral("c@x"), true);
    // Return on the list edits the current row.
    QTest::keyClick(w.lstBlockedList, Qt::Key_Return);
    QCOMPARE(testing::stored(settings::BlackList), std::string("c@x^b@x"));
    // Delete removes it, without a question.
    QTest::keyClick(w.lstBlockedList, Qt::Key_Delete);
    QCOMPARE(testing::stored(settings::BlackList), std::string("b@x"));
    QCOMPARE(shownTexts(), QStringList{});
    // Tab goes list, Add, Edit, Remove, Remove All.
    QWidget* expected[] = {w.cmdAdd, w.cmdEdit, w.cmdRemove, w.cmdRemoveAll};
    QWidget* at = w.lstBlockedList;
    for (QWidget* next : expected) {
      at = at->nextInFocusChain();
      while (at->focusPolicy() == Qt::NoFocus) at = at->nextInFocusChain();
      QCOMPARE(at, next);
    }
    // Every button has its Alt letter.
    for (QPushButton* b : {w.cmdAdd, w.cmdEdit, w.cmdRemove, w.cmdRemoveAll}) QVERIFY(b->text().contains('&'));
  }

  void configureKeyboard() {
    testing::store(settings::SeconaryEmailList, "a@x^b@x");
    frmConfigure w;
    w.show();
    w.lstSecondary->setCurrentRow(1);
    // Delete removes the selected second row.
    QTest::keyClick(w.lstSecondary, Qt::Key_Delete);
    QCOMPARE(testing::stored(settings::SeconaryEmailList), std::string("a@x"));
    // No Edit on this page: Enter asks nothing.
    QTest::keyClick(w.lstSecondary, Qt::Key_Return);
    // The Configure page has no Edit, so Return on its list opens no dialog.
    QVERIFY(frmAddEditList::asked().isEmpty());
    // Tab moves through the check boxes as well as the buttons, ending at Apply.
    QWidget* expected[] = {w.cmdAdd, w.cmdRemove, w.chkOnlySafeSenders, w.chkNotify, w.cmdApplyChanges};
    QWidget* at = w.lstSecondary;
    for (QWidget* next : expected) {
      at = at->nextInFocusChain();
      while (at->focusPolicy() == Qt::NoFocus) at = at->nextInFocusChain();
      QCOMPARE(at, next);
    }
  }

  void failedWritesAreLoggedWithTheirTags_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("tag");
    // Each tag is program.form.button. Apply logs under the settings write's own tag instead of
    // the button's.
    QTest::newRow("safe add") << int(kSafe) << "cmdAdd" << "OstrellaControl.frmSafeList.cmdAdd";
    QTest::newRow("safe edit") << int(kSafe) << "cmdEdit" << "OstrellaControl.frmSafeList.cmdEdit";
    QTest::newRow("safe remove") << int(kSafe) << "cmdRemove" << "OstrellaControl.frmSafeList.cmdRemove";
    QTest::newRow("safe remove all") << int(kSafe) << "cmdRemoveAll" << "OstrellaControl.frmSafeList.cmdRemoveAll";
    QTest::newRow("blocked add") << int(kBlocked) << "cmdAdd" << "OstrellaControl.frmBlockedList.cmdAdd";
    QTest::newRow("blocked remove all") << int(kBlocked) << "cmdRemoveAll"
                                        << "OstrellaControl.frmBlockedList.cmdRemoveAll";
    QTest::newRow("configure add") << int(kConfigure) << "cmdAdd" << "OstrellaControl.frmConfigure.cmdAdd";
    QTest::newRow("configure remove") << int(kConfigure) << "cmdRemove" << "OstrellaControl.frmConfigure.cmdRemove";
    QTest::newRow("configure apply") << int(kConfigure) << "cmdApplyChanges" << "OstrellaControl.main.saveString";
  }
  void failedWritesAreLoggedWithTheirTags() {
    QFETCH(int, page);
    QFETCH(QString, button);
    QFETCH(QString, tag);
    // Two entries with row 0 selected give every button something to act on. Both the dialog
    // answer and a Yes are queued; buttons that do not use one leave it for cleanup to clear.
    testing::store(listOf(page), "a@x^b@x");
    auto w = makePage(page);
    select(w.get(), 0);
    const QStringList shownBefore = items(w.get());
    frmAddEditList::setNextAnswer(QStringLiteral("c@x"), true);
    MessageBox::setNextAnswer(QMessageBox::Yes);
    {
      // Settings writes fail only inside this block. It closes before the checks, so reading the
      // stored value works again.
      testing::BrokenSettings broken;
      click(w.get(), button.toLatin1().constData());
    }
    // The write failed: the list box still shows what is stored.
    QCOMPARE(items(w.get()), shownBefore);
    QCOMPARE(store(page), QStringLiteral("a@x^b@x"));
    const QString log = QString::fromStdString(isolated_->log("OstrellaControl"));
    // The tag is framed by a leading '|' and a trailing " | ", as the log writes it.
    QVERIFY2(log.contains("|" + tag + " | "), qPrintable(log));
  }

  // Another program (its own connection to the hive) changes a list while
  // the page is open: the page goes on showing what it stored, a reload
  // shows the other program's entries, and neither side loses an entry.
  void anotherProgramChangesTheListMeanwhile() {
    testing::store(settings::WhiteList, "a@x^b@x^c@x");
    frmSafeList w;
    // A second, independent hive connection on the same file as the isolated settings, acting as
    // another program.
    auto other = ostrella::Hive::open(dir_->path() / "hive.db");
    QVERIFY(other);
    // update reads the current value and writes the result of the callback. mergeListEntry adds
    // the entry to the old text, which is empty when there is no value.
    auto otherMerge = [&other](const std::string& entry) {
      auto merged = other->update(settings::WhiteList.key, settings::WhiteList.name,
                                     [&entry](const std::optional<ostrella::Value>& old) {
                                       return std::optional<ostrella::Value>(ostrella::Value{
                                           ostrella::ValueType::kSz,
                                           ostrella::mergeListEntry(old ? old->asText() : "", entry)});
                                     });
      QVERIFY(merged);
    };
    otherMerge("new1@y");
    // The page keeps showing what it loaded; the other program's entry appears only after a
    // reload.
    QCOMPARE(items(&w), (QStringList{"a@x", "b@x", "c@x"}));

    // Add d@x, remove a@x, then edit b@x into B@x, all through the page.
    frmAddEditList::setNextAnswer(QStringLiteral("d@x"), true);
    w.cmdAdd->click();
    w.lstWhiteList->setCurrentRow(0);
    w.cmdRemove->click();
    w.lstWhiteList->setCurrentRow(0);
    frmAddEditList::setNextAnswer(QStringLiteral("B@x"), true);
    w.cmdEdit->click();
    otherMerge("new2@y");
    QCOMPARE(items(&w), (QStringList{"B@x", "c@x", "d@x"}));
    // The page's changes are applied to the stored text, not to its own copy. Traced: a^b^c^new1
    // becomes ...^new1^d, then loses a, then turns b into B; the other program then appends new2.
    QCOMPARE(testing::stored(settings::WhiteList), std::string("B@x^c@x^new1@y^d@x^new2@y"));

    // Remove All removes what the user saw and agreed to; entries never
    // shown on the page stay.
    MessageBox::setNextAnswer(QMessageBox::Yes);
    // Yes removes only the entries the page showed, so new1@y and new2@y stay.
    w.cmdRemoveAll->click();
    QCOMPARE(items(&w), QStringList{});
    QCOMPARE(testing::stored(settings::WhiteList), std::string("new1@y^new2@y"));

    // Reloading reads the stored list again, which now holds only the other program's entries.
    w.loadWhiteList();
    QCOMPARE(items(&w), (QStringList{"new1@y", "new2@y"}));

    // The other program removes an entry the page shows; the user then
    // edits it: the list holds the edited entry, as the page shows.
    testing::store(settings::WhiteList, "new2@y");
    w.lstWhiteList->setCurrentRow(0);
    frmAddEditList::setNextAnswer(QStringLiteral("edited@y"), true);
    w.cmdEdit->click();
    QCOMPARE(items(&w), (QStringList{"edited@y", "new2@y"}));
    // The edited entry was no longer stored, so it is added after the other program's entry,
    // matching what the page shows.
    QCOMPARE(testing::stored(settings::WhiteList), std::string("new2@y^edited@y"));
  }
};

QTEST_MAIN(ControlPagesTest)
#include "control_pages_test.moc"
