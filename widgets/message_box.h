// Message boxes as a seam: the suite's windows ask through MessageBox, and a
// test presets the next answers instead of a person clicking, then reads
// what would have been shown.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

class QWidget;

namespace ostrella {

class MessageBox {
 public:
  // What one box said, for tests.
  struct Shown {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
  };

  // Shows a modal box with `buttons` and returns the button chosen; with an
  // answer preset by setNextAnswer, shows nothing and returns that answer.
  static QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                          const QString& text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                          QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

  // Test control: the next boxes are answered with `answer`, in the order
  // the answers were given, without being shown.
  static void setNextAnswer(QMessageBox::StandardButton answer);
  // Test control: every box asked for since the last clearShown(), oldest
  // first, answered or shown.
  static const QList<Shown>& shown();
  // Test control: forgets the boxes shown and the answers not used.
  static void clearShown();
};

}  // namespace ostrella
