// The safe-list and blocked-list pages.
#include "control/list_pages.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "common/suite.h"
#include "control/registry_calls.h"
#include "widgets/suite_font.h"

namespace ostrella::control {

namespace {

// A named page button; its object name lets the button be found by name.
QPushButton* button(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoDefault(false);  // Enter in the list edits; it never presses a button
  return b;
}

}  // namespace

// 16-point bold in the suite's face.
QFont pageHeaderFont() { return suiteFont(16, QFont::Bold); }

// Plain-text format shows any characters in the text literally, never as markup; word wrap fits
// long explanations to the page width.
QLabel* explanationLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// Builds the labels, list and buttons, lays them out, then creates the editor, connects the
// buttons and loads the list; the editor must exist before the connects, and loading last means
// the box is filled before the page is shown.
ListPage::ListPage(QWidget* parent, const char* pageName, const char* listName, const Setting& list,
                   ListTexts texts, const QString& header, const QString& text1, const QString& text2)
    : QWidget(parent) {
  setObjectName(QLatin1String(pageName));
  lblHeader = new QLabel(header, this);
  lblHeader->setObjectName(QStringLiteral("lblHeader"));
  lblHeader->setFont(pageHeaderFont());
  lblText1 = explanationLabel(text1, "lblText1", this);
  lblText2 = explanationLabel(text2, "lblText2", this);
  list_ = new QListWidget(this);
  list_->setObjectName(QLatin1String(listName));
  cmdAdd = button(QStringLiteral("&Add"), "cmdAdd", this);
  cmdEdit = button(QStringLiteral("&Edit"), "cmdEdit", this);
  cmdRemove = button(QStringLiteral("&Remove"), "cmdRemove", this);
  cmdRemoveAll = button(QStringLiteral("Rem&ove All"), "cmdRemoveAll", this);

  auto* buttons = new QVBoxLayout;
  // The stretch keeps the four buttons together at the top of their column.
  for (QPushButton* b : {cmdAdd, cmdEdit, cmdRemove, cmdRemoveAll}) buttons->addWidget(b);
  buttons->addStretch();
  auto* body = new QHBoxLayout;
  // Stretch factor 1 gives the list all spare width beside the buttons.
  body->addWidget(list_, 1);
  body->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblHeader);
  layout->addWidget(lblText1);
  layout->addWidget(lblText2);
  layout->addLayout(body, 1);

  // The keyboard goes list, Add, Edit, Remove, Remove All.
  setTabOrder(list_, cmdAdd);
  setTabOrder(cmdAdd, cmdEdit);
  setTabOrder(cmdEdit, cmdRemove);
  setTabOrder(cmdRemove, cmdRemoveAll);

  // The editor is a child of this page and keeps the list box in step with the given setting.
  editor_ = new ListEditor(this, list_, list, std::move(texts));
  connect(cmdAdd, &QPushButton::clicked, editor_, &ListEditor::add);
  connect(cmdEdit, &QPushButton::clicked, editor_, &ListEditor::edit);
  connect(cmdRemove, &QPushButton::clicked, editor_, &ListEditor::remove);
  connect(cmdRemoveAll, &QPushButton::clicked, editor_, &ListEditor::removeAll);
  // The list is read once here; showing it afresh needs a new page or another load.
  editor_->load();
  // Focus given to the page lands in the list.
  setFocusProxy(list_);
}

// The ListTexts fields in order: page name, load procedure, add caption, edit caption and
// remove-all question; both pages fill all of them, so both have Edit and Remove All.
frmSafeList::frmSafeList(QWidget* parent)
    : ListPage(parent, "frmSafeList", "lstWhiteList", settings::WhiteList,
               {QStringLiteral("frmSafeList"), QStringLiteral("loadWhiteList"),
                QStringLiteral("Ostrella - Add to SafeList"), QStringLiteral("Ostrella - Edit SafeList"),
                QStringLiteral("Are you sure you want to remove all entries from your SafeList?")},
               QStringLiteral("SafeList"),
               QStringLiteral("Email addresses listed in your SafeList will always be delivered to your inbox."),
               QStringLiteral("By clicking on the SafeList button in your email client toolbar you insure that you "
                              "will receive future message from that address in the future.")) {
  // The same list box under the page's own public name.
  lstWhiteList = list_;
}

namespace {

// The second explanation names the Brightwall community only for the edition equal to
// suite::kEditionBRWL; every other edition names the Ostrella community.
QString blockedSecondText() {
  if (getCustomVersionName() == suite::kEditionBRWL)
    return QStringLiteral(
        "That message is then reported as spam to the Brightwall community.  Once enough members report that "
        "message as spam it is Globally Blocked.");
  return QStringLiteral(
      "That message is then reported as spam to the Ostrella community.  Once enough members report that message "
      "as spam it is globally blocked.");
}

}  // namespace

// The blocked page edits the setting settings::BlackList, with the same layout and texts shaped
// like the safe-list page's.
frmBlockedList::frmBlockedList(QWidget* parent)
    : ListPage(parent, "frmBlockedList", "lstBlockedList", settings::BlackList,
               {QStringLiteral("frmBlockedList"), QStringLiteral("loadBlockedList"),
                QStringLiteral("Ostrella - Add to Blocked List"), QStringLiteral("Ostrella - Edit Blocked List"),
                QStringLiteral("Are you sure you want to remove all entries from your Blocked List?")},
               QStringLiteral("Blocked"),
               QStringLiteral("By clicking on the Ostrella button in your toolbar, you block a spammer from sending "
                              "you unsolicited email messages from that address."),
               blockedSecondText()) {
  lstBlockedList = list_;
}

}  // namespace ostrella::control
