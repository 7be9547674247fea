// The add-in's dialogs offscreen, as tables: texts and object names, the
// configuration's load and save rules (fresh profile, each box, the Spam
// folder and its picker), the auto-scan folder list, the cleanse choice,
// the report note, the safe-list import (contacts, sent mail, duplicates,
// both boxes unticked, cancelled half-way, additions by another program
// meanwhile) and the log tags of failed handlers.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <memory>
#include <string>

#include "common/lists.h"
#include "common/log.h"
#include "common/settings.h"
#include "outlook_forms/forms.h"
#include "outlook_forms/frm_config.h"
#include "outlook_forms/frm_folders.h"
#include "outlook_forms/frm_register_options.h"
#include "outlook_forms/frm_small.h"
#include "tests/outlook_forms/forms_fixture.h"
#include "widgets/message_box.h"
#include "widgets/suite_font.h"

using ostrella::MessageBox;
namespace forms = ostrella::outlook::forms;
namespace settings = ostrella::settings;
namespace testing = ostrella::testing;

namespace {

// Drives the add-in's dialogs offscreen under QtTest and checks them against the settings store,
// the message boxes recorded by MessageBox and the captured log. The free helpers read those
// results back as strings: stored values, shown message texts, list rows as "text|tag" and the
// caption of a named control. For every test slot, init builds a fresh FormsDesk, clears recorded
// message boxes and sends log lines into log_; cleanup undoes this. Dialogs that close themselves
// are held through QPointer and awaited with QTRY_VERIFY, and modal dialogs are driven by a
// zero-delay timer queued before the blocking call, so that its lambda runs inside the modal loop.
QString stored(const ostrella::Setting& s) { return QString::fromStdString(testing::stored(s)); }

// Collects the text of each message box recorded since the last clearShown, in the order shown, so
// the import tests can compare whole lists such as {"Import Complete"}.
QStringList shownTexts() {
  QStringList texts;
  for (const auto& box : MessageBox::shown()) texts << box.text;
  return texts;
}

// Each row becomes its visible text plus the tag held under kTagRole, e.g. "Inbox|F1", so one
// comparison covers both the name and the stored identifier.
QStringList rows(QListWidget* list) {
  QStringList all;
  for (int i = 0; i < list->count(); ++i)
    all << list->item(i)->text() + "|" + list->item(i)->data(forms::frmFolders::kTagRole).toString();
  return all;
}

// The text a named control shows (its caption, or its window title for the
// dialog itself).
QString textOf(QWidget* dialog, const QString& name) {
  // An empty name stands for the dialog itself, which the title rows of the texts table use.
  if (name.isEmpty()) return dialog->windowTitle();
  auto* w = dialog->findChild<QWidget*>(name);
  // An absent control yields "<missing>" instead of failing here, so the table comparison reports
  // which control was not found.
  if (!w) return "<missing>";
  // QAbstractButton covers push buttons, check boxes and radio buttons alike; controls with no
  // caption (the list, the progress bar) fall through to "<present>", which their table rows
  // expect.
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  return "<present>";
}

}  // namespace

// QtTest runs each private slot as a test, with init before and cleanup after each one, and runs a
// slot with a _data partner once per table row.
class FormsDialogsTest : public QObject {
  Q_OBJECT

 private:
  // Rebuilt in init for every test and reset in cleanup; provides the application reference, the
  // store, folders, contacts, sent mail and the queued picker answers.
  std::unique_ptr<testing::FormsDesk> desk_;
  // Filled by the log sink installed in init; searched by logged().
  std::vector<std::string> log_;

  // Maps a form name from the texts table to a new dialog; any name not matched yields
  // frmSpamReported, the last form in that table.
  std::unique_ptr<QWidget> makeDialog(const QString& form) {
    if (form == "frmConfig") return std::make_unique<forms::frmConfig>(desk_->appRef());
    if (form == "frmFolders") return std::make_unique<forms::frmFolders>(desk_->appRef());
    if (form == "frmCleanseOptions") return std::make_unique<forms::frmCleanseOptions>();
    if (form == "frmRegisterOptions") return std::make_unique<forms::frmRegisterOptions>(desk_->appRef());
    return std::make_unique<forms::frmSpamReported>();
  }
  // Matches the tag framed by "|" before and " | " after, so a tag that is only the start of a
  // longer one (such as cmd for cmdOK) does not count.
  bool logged(const std::string& tag) {
    for (const auto& line : log_)
      if (line.find("|" + tag + " | ") != std::string::npos) return true;
    return false;
  }

 private slots:
  // Set once for the whole run, before the first init.
  void initTestCase() { ostrella::internal::setProgramForTests("OstrellaMail"); }
  void init() {
    desk_ = std::make_unique<testing::FormsDesk>();
    MessageBox::clearShown();
    log_.clear();
    // Capture stays installed until cleanup, so every dialog built in the test logs into log_.
    ostrella::setLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void cleanup() {
    // The sink is removed before the desk is dropped, so lines written during teardown are not
    // captured.
    ostrella::setLogSink(nullptr);
    MessageBox::clearShown();
    desk_.reset();
  }

  // Rows pair an edition (stored as settings::Custom) with a form, a control name and its expected
  // caption; only BRWL changes the configuration title here, while TRN1 and the empty edition keep
  // the default one.
  void texts_data() {
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    const struct {
      const char* edition;
      const char* form;
      const char* name;
      const char* text;
    } cases[] = {
        {"", "frmConfig", "", "Ostrella - Outlook Configuration"},
        {"BRWL", "frmConfig", "", "Brightwall - Powered by Ostrella"},
        {"TRN1", "frmConfig", "", "Ostrella - Outlook Configuration"},
        {"", "frmConfig", "chkAutoCheck", "Automatically check for spam as new mail arrives"},
        {"", "frmConfig", "cmdFolders", "&Folders..."},
        {"", "frmConfig", "chkAutoRead", "Automatically mark spam as read"},
        {"", "frmConfig", "chkAlertNewSpam", "Alert me when new spam is found"},
        {"", "frmConfig", "chkDisplayReportConfirm", "Display confirmation when I report spam"},
        {"", "frmConfig", "chkShowStats", "Show statistics on toolbar"},
        {"", "frmConfig", "lblMoveToFolder", "Spam is currently being moved to the following folder:"},
        {"", "frmConfig", "txtSpamFolder", "Spam"},
        {"", "frmConfig", "cmdSelectSpamFolder", "&Modify..."},
        {"", "frmConfig", "lblImport", "Import contacts from your Outlook address book into your SafeList"},
        {"", "frmConfig", "cmdImport", "&Import..."},
        {"", "frmConfig", "cmdOK", "OK"},
        {"", "frmConfig", "cmdCancel", "Cancel"},
        {"", "frmFolders", "", "Ostrella - Auto Scan Folders"},
        {"", "frmFolders", "lstFolders", "<present>"},
        {"", "frmFolders", "cmdAdd", "&Add"},
        {"", "frmFolders", "cmdRemove", "&Remove"},
        {"", "frmFolders", "cmdOK", "OK"},
        {"", "frmFolders", "cmdCancel", "Cancel"},
        {"", "frmCleanseOptions", "", "Ostrella - Folder Cleanse Options"},
        {"", "frmCleanseOptions", "lblInstructions", "Indicate what items to check for spam:"},
        {"", "frmCleanseOptions", "optAllMail", "All Mail"},
        {"", "frmCleanseOptions", "optUnreadMail", "Only Unread Mail"},
        {"", "frmCleanseOptions", "cmdClean", "&Clean"},
        {"", "frmCleanseOptions", "cmdCancel", "C&ancel"},
        {"", "frmRegisterOptions", "", "Ostrella - Import SafeList"},
        {"", "frmRegisterOptions", "lblHeader", "Import SafeList"},
        {"", "frmRegisterOptions", "grpSafeOptions", "Import SafeList Options"},
        {"", "frmRegisterOptions", "chkImportContacts", "Import Email Addresses from my Outlook Contact List"},
        {"", "frmRegisterOptions", "chkImportSent", "Import Email Addresses from emails I have Sent in the past"},
        {"", "frmRegisterOptions", "lblStatus", ""},
        {"", "frmRegisterOptions", "prgImport", "<present>"},
        {"", "frmRegisterOptions", "cmdNext", "OK"},
        {"", "frmRegisterOptions", "cmdCancel", "Cancel"},
        {"", "frmSpamReported", "", "Ostrella - Message Reported"},
        {"", "frmSpamReported", "lblMessage",
         "Message Reported to Ostrella.  If it is safe to Unsubscribe, Ostrella will perform this action for you."},
        {"", "frmSpamReported", "chkHideMessage", "Do not show this message again"},
        {"", "frmSpamReported", "cmdOK", "OK"},
    };
    // Row names read "edition form.name"; title rows with no edition come out as " frmConfig.".
    for (const auto& c : cases)
      QTest::newRow((std::string(c.edition) + " " + c.form + "." + c.name).c_str())
          << c.edition << c.form << c.name << c.text;
  }
  void texts() {
    QFETCH(QString, edition);
    QFETCH(QString, form);
    QFETCH(QString, name);
    QFETCH(QString, text);
    // The edition is stored before the dialog is built, since construction reads it.
    testing::store(settings::Custom, edition.toStdString());
    auto dialog = makeDialog(form);
    // makeDialog only picks the class; this checks that the dialog names itself after the form.
    QCOMPARE(dialog->objectName(), form);
    QCOMPARE(textOf(dialog.get(), name), text);
    // Every dialog in the suite's face.
    QCOMPARE(dialog->font().family(), ostrella::suiteFont(8).family());
  }

  // The rows pin the load rules: only the exact text "False" unticks AutoCheck, AutoRead and
  // AlertNewSpamFound; "True" in HideReportMessage unticks the confirmation box; "0" unticks
  // statistics; the Spam folder text is split at "^" into name and tag.
  void configLoad_data() {
    QTest::addColumn<QStringList>("values");  // name=value pairs stored before
    QTest::addColumn<QString>("ticked");      // autoCheck autoRead alert confirm stats, as 0/1
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("tag");
    QTest::newRow("fresh profile") << QStringList{} << "11111" << "Spam" << "";
    QTest::newRow("all off") << QStringList{"AutoCheck=False", "AutoRead=False", "AlertNewSpamFound=False",
                                            "HideReportMessage=True", "ShowStats=0"}
                             << "00000" << "Spam" << "";
    // "false" in lower case and "x" are neither "False" nor "True"-for-hide, so all five boxes
    // stay ticked.
    QTest::newRow("other texts count as on")
        << QStringList{"AutoCheck=false", "AutoRead=x", "HideReportMessage=False", "ShowStats=1"} << "11111"
        << "Spam" << "";
    QTest::newRow("spam folder") << QStringList{"SpamFolder=Junk Mail^46004A756E6B"} << "11111" << "Junk Mail"
                                 << "46004A756E6B";
    // With no "^" the whole text is the folder name and the tag stays empty.
    QTest::newRow("spam folder without tag") << QStringList{"SpamFolder=Junk"} << "11111" << "Junk" << "";
  }
  void configLoad() {
    QFETCH(QStringList, values);
    QFETCH(QString, ticked);
    QFETCH(QString, folder);
    QFETCH(QString, tag);
    // Each pair is split at its first '=' and written under the current user's Software\Ostrella
    // key by raw name, bypassing the Setting constants.
    for (const QString& v : values) {
      const auto eq = v.indexOf('=');
      testing::store(ostrella::RootKey::kCurrentUser, "Software\\Ostrella", v.left(eq).toStdString(),
                     v.mid(eq + 1).toStdString());
    }
    forms::frmConfig w(desk_->appRef());
    QCOMPARE(QString("%1%2%3%4%5")
                 .arg(int(w.chkAutoCheck->isChecked()))
                 .arg(int(w.chkAutoRead->isChecked()))
                 .arg(int(w.chkAlertNewSpam->isChecked()))
                 .arg(int(w.chkDisplayReportConfirm->isChecked()))
                 .arg(int(w.chkShowStats->isChecked())),
             ticked);
    // Loading keeps the Folders button enabled only while automatic checking is ticked.
    QCOMPARE(w.cmdFolders->isEnabled(), w.chkAutoCheck->isChecked());
    QCOMPARE(w.txtSpamFolder->text(), folder);
    QCOMPARE(w.spamFolderTag(), tag);
    // A load from valid or unknown texts logs nothing.
    QVERIFY(log_.empty());
  }

  // Unlike configLoad, the expected column lists ShowStats first; ShowStats is saved as "1"/"0",
  // the others as "True"/"False", and HideReportMessage is the inverse of the confirmation box.
  void configSave_data() {
    QTest::addColumn<QStringList>("untick");
    QTest::addColumn<QStringList>("expected");  // ShowStats AutoRead AutoCheck HideReportMessage AlertNewSpamFound
    QTest::newRow("fresh profile, OK") << QStringList{} << QStringList{"1", "True", "True", "False", "True"};
    QTest::newRow("confirmation off") << QStringList{"chkDisplayReportConfirm"}
                                      << QStringList{"1", "True", "True", "True", "True"};
    QTest::newRow("statistics off") << QStringList{"chkShowStats"} << QStringList{"0", "True", "True", "False", "True"};
    QTest::newRow("mark read off") << QStringList{"chkAutoRead"} << QStringList{"1", "False", "True", "False", "True"};
    QTest::newRow("auto check off") << QStringList{"chkAutoCheck"} << QStringList{"1", "True", "False", "False", "True"};
    QTest::newRow("alert off") << QStringList{"chkAlertNewSpam"} << QStringList{"1", "True", "True", "False", "False"};
  }
  void configSave() {
    QFETCH(QStringList, untick);
    QFETCH(QStringList, expected);
    // Heap-allocated with WA_DeleteOnClose so the close done by OK destroys it; the QPointer turns
    // null once that happens.
    auto* w = new forms::frmConfig(desk_->appRef());
    w->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QWidget> alive(w);
    w->show();
    for (const QString& name : untick) w->findChild<QCheckBox*>(name)->setChecked(false);
    // Unticking automatic checking must disable Folders at once, not only at load time.
    QCOMPARE(w->cmdFolders->isEnabled(), w->chkAutoCheck->isChecked());
    w->cmdOK->click();
    // Read straight after the click, so OK writes all five values before returning.
    QCOMPARE((QStringList{stored(settings::ShowStats), stored(settings::AutoRead), stored(settings::AutoCheck),
                          stored(settings::HideReportMessage), stored(settings::AlertNewSpamFound)}),
             expected);
    // The tag is empty, so no Spam folder is written.
    QVERIFY(!testing::userHive().getValue("Software\\Ostrella", "SpamFolder")->has_value());
    // Deletion on close is deferred to the event loop, so QTRY_VERIFY processes events until the
    // pointer clears or the timeout passes.
    QTRY_VERIFY(alive.isNull());  // closed and gone
  }

  // Cancel only hides the dialog; ShowStats was never written, so it reads back as empty.
  void configCancelSavesNothing() {
    forms::frmConfig w(desk_->appRef());
    w.show();
    w.chkShowStats->setChecked(false);
    w.cmdCancel->click();
    QVERIFY(!w.isVisible());
    QCOMPARE(stored(settings::ShowStats), QString());
  }

  void configSpamFolderPicker() {
    // Loads as text "Spam" with tag "OLD".
    testing::store(settings::SpamFolder, "Spam^OLD");
    forms::frmConfig w(desk_->appRef());
    // Closed without a choice: nothing changes.
    w.cmdSelectSpamFolder->click();
    // No answer is queued with pickNext, so the picker runs once and returns no folder.
    QCOMPARE(desk_->picks(), 1);
    QCOMPARE(w.txtSpamFolder->text(), QString("Spam"));
    QCOMPARE(w.spamFolderTag(), QString("OLD"));
    // A choice shows, but is saved only by OK.
    auto junk = desk_->folder("Junk");
    desk_->pickNext(junk);
    w.cmdSelectSpamFolder->click();
    QCOMPARE(w.txtSpamFolder->text(), QString("Junk"));
    QCOMPARE(w.spamFolderTag(), QString::fromStdString(junk->entryId()));
    // The new choice lives only in the dialog until OK; the stored value is untouched.
    QCOMPARE(stored(settings::SpamFolder), QString("Spam^OLD"));
    w.cmdOK->click();
    // OK writes the pick as "name^entryId".
    QCOMPARE(stored(settings::SpamFolder), QString::fromStdString("Junk^" + junk->entryId()));
    QVERIFY(log_.empty());
  }

  // While the BrokenSettings object lives, reading and writing settings fail; both the Load and
  // cmdOK handlers log their tag instead of throwing.
  void configFailuresAreLogged() {
    std::unique_ptr<forms::frmConfig> w;
    {
      testing::BrokenSettings broken;
      w = std::make_unique<forms::frmConfig>(desk_->appRef());
      QVERIFY(logged("OstrellaForOutlook.frmConfig.Load"));
      w->show();
      w->cmdOK->click();
      QVERIFY(logged("OstrellaForOutlook.frmConfig.cmdOK"));
      QVERIFY(w->isVisible());  // the handler stopped before closing
    }
    // A mail program without a MAPI namespace: the picker's handler logs.
    w->mobjOutlook = std::make_shared<ostrella::mailstore::MailNamespace>(desk_->store());
    w->cmdSelectSpamFolder->click();
    QVERIFY(logged("OstrellaForOutlook.frmConfig.cmdSelectSpamFolder"));
    w->cmdFolders->setEnabled(true);
  }

  // Two stored entries load as two rows; each add below appends the picked folder unless its entry
  // id is already listed.
  void foldersList() {
    testing::store(settings::AutoFolders, "Inbox^F1~Archive^F2");
    auto archive = desk_->folder("Archive"), lists = desk_->folder("Lists");
    forms::frmFolders w(desk_->appRef());
    QCOMPARE(rows(w.lstFolders), (QStringList{"Inbox|F1", "Archive|F2"}));

    const struct {
      const char* step;
      std::shared_ptr<ostrella::mailstore::MailFolder> pick;  // null: picker closed
      int rows;
    } adds[] = {
        {"new folder", lists, 3},
        {"same folder again", lists, 3},
        {"picker closed", nullptr, 3},
        {"another", archive, 4},
        {"that one again", archive, 4},
    };
    for (const auto& a : adds) {
      desk_->pickNext(a.pick);
      w.cmdAdd->click();
      QVERIFY2(w.lstFolders->count() == a.rows, a.step);
    }
    // checkForFolder looks up by tag, i.e. entry id, not by folder name.
    QVERIFY(w.checkForFolder(QString::fromStdString(lists->entryId())));
    QVERIFY(!w.checkForFolder("nothing"));
    // Removing row 0 drops "Inbox|F1"; OK then saves the remaining rows as "name^tag" joined by
    // "~" in list order.
    w.lstFolders->setCurrentRow(0);
    w.cmdRemove->click();
    w.cmdOK->click();
    QCOMPARE(stored(settings::AutoFolders),
             QString::fromStdString("Archive^F2~Lists^" + lists->entryId() + "~Archive^" + archive->entryId()));
    QCOMPARE(w.result(), int(QDialog::Accepted));
    QVERIFY(log_.empty());
  }

  // Remove acts on the current row only; with none selected it does nothing, and the loop always
  // selects the last row before removing.
  void foldersRemoveAllSavesEmpty() {
    testing::store(settings::AutoFolders, "Inbox^F1~Archive^F2");
    forms::frmFolders w(desk_->appRef());
    w.cmdRemove->click();  // nothing selected: nothing happens
    QCOMPARE(w.lstFolders->count(), 2);
    while (w.lstFolders->count() > 0) {
      w.lstFolders->setCurrentRow(w.lstFolders->count() - 1);
      w.cmdRemove->click();
    }
    w.cmdOK->click();
    // An emptied list saves an empty value rather than keeping the old one.
    QCOMPARE(stored(settings::AutoFolders), QString());
  }

  // The removal happens only in the list; Cancel rejects the dialog and the stored value stays as
  // it was.
  void foldersCancelSavesNothing() {
    testing::store(settings::AutoFolders, "Inbox^F1");
    forms::frmFolders w(desk_->appRef());
    w.lstFolders->setCurrentRow(0);
    w.cmdRemove->click();
    w.cmdCancel->click();
    QCOMPARE(w.result(), int(QDialog::Rejected));
    QCOMPARE(stored(settings::AutoFolders), QString("Inbox^F1"));
  }

  // Folders opens frmFolders modally, so click blocks; the zero-delay timer fires inside that
  // modal loop, reads the rows, and cancels so click can return.
  void configOpensFolders() {
    testing::store(settings::AutoFolders, "Inbox^F1");
    forms::frmConfig w(desk_->appRef());
    w.show();
    QString seen;
    QTimer::singleShot(0, [&] {
      auto* folders = qobject_cast<forms::frmFolders*>(QApplication::activeModalWidget());
      QVERIFY(folders);
      seen = rows(folders->lstFolders).join(",");
      folders->cmdCancel->click();
    });
    w.cmdFolders->click();
    QCOMPARE(seen, QString("Inbox|F1"));
  }

  void cleanseOptions_data() {
    QTest::addColumn<QString>("choice");  // option ticked before
    QTest::addColumn<QString>("button");  // cmdClean, cmdCancel, or "" for Escape
    QTest::addColumn<bool>("go");
    QTest::addColumn<bool>("onlyUnread");
    QTest::newRow("all mail") << "optAllMail" << "cmdClean" << true << false;
    QTest::newRow("unread only") << "optUnreadMail" << "cmdClean" << true << true;
    QTest::newRow("cancel") << "optUnreadMail" << "cmdCancel" << false << false;
    QTest::newRow("escape") << "optAllMail" << "" << false << false;
  }
  // askCleanseOptions blocks in a modal loop; the timer first checks the defaults (All Mail
  // ticked, continue flag unset), then ticks the row's option and closes by button or Escape.
  void cleanseOptions() {
    QFETCH(QString, choice);
    QFETCH(QString, button);
    QFETCH(bool, go);
    QFETCH(bool, onlyUnread);
    forms::CleanseChoice answer;
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<forms::frmCleanseOptions*>(QApplication::activeModalWidget());
      QVERIFY(d);
      QVERIFY(d->optAllMail->isChecked());
      QVERIFY(!d->mbolContinueCleanse);
      d->findChild<QRadioButton*>(choice)->setChecked(true);
      if (button.isEmpty()) QTest::keyClick(d, Qt::Key_Escape);
      else d->findChild<QPushButton*>(button)->click();
    });
    answer = forms::askCleanseOptions();
    // Only Clean reports going on; Cancel and Escape report both flags false even when Only Unread
    // was ticked, as the "cancel" row shows.
    QCOMPARE(answer.mbolContinueCleanse, go);
    QCOMPARE(answer.mbolOnlyUnread, onlyUnread);
  }

  // The rows pin that ticking writes "True" over anything, and unticking writes nothing, so an
  // unset value stays unset and "True" stays "True".
  void spamReported_data() {
    QTest::addColumn<QString>("before");  // "" = unset
    QTest::addColumn<bool>("tick");
    QTest::addColumn<QString>("after");
    QTest::newRow("ticked") << "" << true << "True";
    QTest::newRow("ticked over False") << "False" << true << "True";
    QTest::newRow("unticked never writes False") << "" << false << "";
    QTest::newRow("unticked keeps what is there") << "True" << false << "True";
  }
  void spamReported() {
    QFETCH(QString, before);
    QFETCH(bool, tick);
    QFETCH(QString, after);
    if (!before.isEmpty()) testing::store(settings::HideReportMessage, before.toStdString());
    // The dialog is shown non-modally, so this returns at once; the QPointer tracks its deletion
    // after OK.
    QPointer<QWidget> w = forms::showSpamReported();
    QVERIFY(w->isVisible());
    QVERIFY(!qobject_cast<QDialog*>(w.data())->isModal());
    auto* d = qobject_cast<forms::frmSpamReported*>(w.data());
    d->chkHideMessage->setChecked(tick);
    d->cmdOK->click();
    QCOMPARE(stored(settings::HideReportMessage), after);
    QTRY_VERIFY(w.isNull());
  }

  // The import, as a table: what is stored, what the store holds, which
  // boxes are ticked, and the list and messages afterwards.
  void import_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("contacts");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("contacts") << "old@x" << true << false << "old@x^ann@example.org^bob@example.net"
                              << QStringList{"Import Complete"};
    QTest::newRow("sent") << "" << false << true << "to1@example.com^cc1@example.com^to2@example.com^to3@example.com"
                          << QStringList{"Import Complete"};
    QTest::newRow("both, duplicates once") << "bob@example.net" << true << true
                                           << "bob@example.net^ann@example.org^to1@example.com^cc1@example.com^"
                                              "to2@example.com^to3@example.com"
                                           << QStringList{"Import Complete"};
    QTest::newRow("both boxes unticked") << "old@x" << false << false << "old@x" << QStringList{};
  }
  void import() {
    QFETCH(QString, before);
    QFETCH(bool, contacts);
    QFETCH(bool, sent);
    QFETCH(QString, after);
    QFETCH(QStringList, messages);
    desk_->addContact("1", "Ann", "ann@example.org");
    desk_->addContact("2", "Bob", "bob@example.net");
    desk_->addContact("3", "No Mail", "");
    desk_->addContact("4", "Ann Again", "ann@example.org");
    desk_->addSent("to1@example.com", "cc1@example.com");
    desk_->addSent("to2@example.com, to1@example.com");
    desk_->addSent("<to3@example.com>");
    if (!before.isEmpty()) testing::store(settings::WhiteList, before.toStdString());
    forms::frmRegisterOptions w(desk_->appRef());
    w.show();
    QVERIFY(w.chkImportContacts->isChecked() && w.chkImportSent->isChecked());
    w.chkImportContacts->setChecked(contacts);
    w.chkImportSent->setChecked(sent);
    // The next message box answers Ok by itself, so the import never waits for input.
    MessageBox::setNextAnswer(QMessageBox::Ok);  // never waits for a person
    w.cmdNext->click();
    QCOMPARE(stored(settings::WhiteList), after);
    QCOMPARE(shownTexts(), messages);
    QVERIFY(!w.isVisible());
    // Status text and a full progress bar are expected only when there was something to import.
    if (contacts || sent) {
      QCOMPARE(w.lblStatus->text(), QString("Import Complete"));
      QCOMPARE(w.prgImport->value(), w.prgImport->maximum());
    }
    QVERIFY(log_.empty());
  }

  // Cancel while the contacts are read: the loop stops at its next item,
  // the list stays as it was, the sent mail is not read, and the message
  // says so.
  void importCancelledHalfWay() {
    // Five contacts, so the queued Cancel lands while items remain to read.
    for (int i = 0; i < 5; ++i) desk_->addContact(std::to_string(i), "C", "c" + std::to_string(i) + "@example.org");
    desk_->addSent("to1@example.com");
    testing::store(settings::WhiteList, "old@x");
    auto* w = new forms::frmRegisterOptions(desk_->appRef());
    w->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<forms::frmRegisterOptions> alive(w);
    w->show();
    // Runs when the loop first lets messages run, after the first contact.
    QMetaObject::invokeMethod(w->cmdCancel, "click", Qt::QueuedConnection);
    MessageBox::setNextAnswer(QMessageBox::Ok);
    w->cmdNext->click();
    // Nothing read before the cancel is written; the list keeps "old@x".
    QCOMPARE(stored(settings::WhiteList), QString("old@x"));
    QCOMPARE(shownTexts(), QStringList{"Import Cancelled"});
    QTRY_VERIFY(alive.isNull());  // the dialog went once the loop had stopped
  }

  // Addresses another program adds to the safe list while the import runs
  // stay in it.
  void importKeepsAdditionsMadeMeanwhile() {
    desk_->addContact("1", "Ann", "ann@example.org");
    desk_->addContact("2", "Bob", "bob@example.net");
    testing::store(settings::WhiteList, "old@x");
    forms::frmRegisterOptions w(desk_->appRef());
    w.chkImportSent->setChecked(false);
    // Fires while the import's loop lets events run, adding other@x behind the import's back; the
    // result keeps it before the imported addresses, so the import adds to the list as stored when
    // it writes.
    QTimer::singleShot(0, [] { QVERIFY(ostrella::addListEntry(settings::WhiteList, "other@x")); });
    MessageBox::setNextAnswer(QMessageBox::Ok);
    w.cmdNext->click();
    QCOMPARE(stored(settings::WhiteList), QString("old@x^other@x^ann@example.org^bob@example.net"));
  }

  // At the first start the import is modal; no contacts folder and no Sent
  // folder are no failure.
  void importModalOnAnEmptyStore() {
    // With no contacts folder and no Sent mail added, both sources are empty, yet the import still
    // completes.
    std::filesystem::remove_all(desk_->store()->contacts);
    testing::store(settings::WhiteList, "old@x");
    bool wasModal = false;
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<forms::frmRegisterOptions*>(QApplication::activeModalWidget());
      QVERIFY(d);
      wasModal = true;
      d->cmdNext->click();
    });
    MessageBox::setNextAnswer(QMessageBox::Ok);
    // Passing true opens the dialog modally; the call returns only after the timer clicks Next,
    // and then gives the dialog's result.
    const int result = forms::showRegisterOptions(desk_->appRef(), true);
    QVERIFY(wasModal);
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(stored(settings::WhiteList), QString("old@x"));
    QCOMPARE(shownTexts(), QStringList{"Import Complete"});
  }

  // The configuration's Import button opens the import as a separate top-level dialog, not modal,
  // found here by scanning visible top-level widgets.
  void configOpensImportNotModal() {
    auto* w = new forms::frmConfig(desk_->appRef());
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
    w->cmdImport->click();
    forms::frmRegisterOptions* import = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<forms::frmRegisterOptions*>(top); d && d->isVisible()) import = d;
    QVERIFY(import);
    QVERIFY(!import->isModal());
    QPointer<QWidget> importAlive(import);
    // Closing and deleting the configuration dialog must leave the import open.
    w->close();  // the import outlives the configuration dialog
    QApplication::processEvents();
    QVERIFY(!importAlive.isNull());
    import->cmdCancel->click();
    // Cancel before any import has run closes and deletes it without showing a message.
    QTRY_VERIFY(importAlive.isNull());
    QVERIFY(MessageBox::shown().isEmpty());
  }
};

// Builds the application object QtTest selects for this test and runs every private slot; the moc
// include is required because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(FormsDialogsTest)
#include "forms_dialogs_test.moc"
