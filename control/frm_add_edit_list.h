// The dialog that asks for one list entry: "Enter email address:", a text
// box and OK / Cancel. The caller sets the caption and the entry text and
// reads the entry text back once the dialog closes.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QString>

namespace ostrella::control {

class frmAddEditList : public QDialog {
  Q_OBJECT

 public:
  explicit frmAddEditList(QWidget* parent = nullptr);

  // The entry text: set before load(), read after the dialog closes.
  QString entryText;

  // Puts the entry text into the text box.
  void load();

  // OK: an entry of spaces only shows "Invalid entry" and keeps the dialog
  // open; anything else becomes the entry text as typed, and closes it.
  void cmdOK_Click();
  // Cancel: closes; the entry text stays as the caller set it.
  void cmdCancel_Click();

  // Shows the dialog modally with `caption` and `entry`; returns the entry
  // text afterwards (`entry` itself when cancelled).
  static QString ask(QWidget* parent, const QString& caption, const QString& entry);

  // Test control: the next ask() types `typed` and presses OK (`ok`) or
  // Cancel instead of waiting for a person; answers queue in order, and an
  // OK the dialog refuses takes the next answer for the same dialog (none
  // left: Cancel).
  static void setNextAnswer(const QString& typed, bool ok);
  // Test control: the caption and the entry text of every ask() since the
  // last clearAsked(), and drops the answers not used.
  struct Asked {
    QString caption;
    QString entry;
  };
  static const QList<Asked>& asked();
  static void clearAsked();

  QLabel* lblEmail = nullptr;
  QLineEdit* txtEmail = nullptr;
  QPushButton* cmdOK = nullptr;
  QPushButton* cmdCancel = nullptr;
};

}  // namespace ostrella::control
