// The control panel's view on a display.
#include "control/desktop_view.h"

#include <QMessageBox>
#include <QString>

#include "control/main_window.h"
#include "control/frm_spam_folder_created.h"

namespace ostrella::control {

DesktopView::DesktopView() = default;
DesktopView::~DesktopView() = default;

void DesktopView::loadMainWindow() {
  if (!main_) main_ = std::make_unique<frmMain>();
}

void DesktopView::restoreWindow() {
  loadMainWindow();
  main_->restoreWindow();
}

bool DesktopView::showSpamFolderCreated() {
  auto* notice = new frmSpamFolderCreated;
  notice->show();
  return true;
}

void DesktopView::unload() {
  if (main_) main_->unload();
}

void DesktopView::showNotice(const std::string& title, const std::string& text) {
  // Not exec(): the start-up actions run before the event loop, and a modal
  // box would hold up the rest of them (and commands of later starts).
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(text),
                              QMessageBox::Ok);
  box->setObjectName(QStringLiteral("frmNotice"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

}  // namespace ostrella::control
