// The message box seam.
#include "widgets/message_box.h"

#include <QQueue>

namespace ostrella {

namespace {

// Only the user-interface thread shows boxes, so no lock.
QQueue<QMessageBox::StandardButton>& presetAnswers() {
  static QQueue<QMessageBox::StandardButton> answers;
  return answers;
}

QList<MessageBox::Shown>& shownBoxes() {
  static QList<MessageBox::Shown> boxes;
  return boxes;
}

}  // namespace

QMessageBox::StandardButton MessageBox::show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                             const QString& text, QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton) {
  shownBoxes().append({title, text, icon, buttons});
  if (!presetAnswers().isEmpty()) return presetAnswers().dequeue();
  QMessageBox box(icon, title, text, buttons, parent);
  // The text is data (an address may hold "<"), never markup.
  box.setTextFormat(Qt::PlainText);
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  const int chosen = box.exec();
  return static_cast<QMessageBox::StandardButton>(chosen);
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton answer) { presetAnswers().enqueue(answer); }

const QList<MessageBox::Shown>& MessageBox::shown() { return shownBoxes(); }

void MessageBox::clearShown() {
  shownBoxes().clear();
  presetAnswers().clear();
}

}  // namespace ostrella
