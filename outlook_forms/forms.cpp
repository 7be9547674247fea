// The add-in's entry points to its dialogs.
#include "outlook_forms/forms.h"

#include "outlook_forms/frm_config.h"
#include "outlook_forms/frm_register_options.h"
#include "outlook_forms/frm_small.h"

namespace ostrella::outlook::forms {

// The window has no owner that keeps it. WA_DeleteOnClose makes Qt delete it when it closes, so
// the returned pointer dangles after that.
QWidget* showConfig(automation::ObjectRef application, QWidget* parent) {
  auto* w = new frmConfig(std::move(application), parent);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  return w;
}

// The modal dialog lives on the stack and is destroyed on return, so only exec()'s code comes
// back. The non-modal one is on the heap and frees itself.
int showRegisterOptions(automation::ObjectRef application, bool modal, QWidget* parent) {
  if (modal) {
    frmRegisterOptions dialog(std::move(application), parent);
    dialog.setModal(true);
    return dialog.exec();
  }
  auto* w = new frmRegisterOptions(std::move(application), parent);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  return 0;
}

// The answer is read from the dialog's fields after exec() returns and before the stack dialog is
// destroyed. The exec() result itself is not used.
CleanseChoice askCleanseOptions(QWidget* parent) {
  frmCleanseOptions dialog(parent);
  dialog.exec();
  return {dialog.mbolContinueCleanse, dialog.mbolOnlyUnread};
}

QWidget* showSpamReported(QWidget* parent) {
  auto* w = new frmSpamReported(parent);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  return w;
}

}  // namespace ostrella::outlook::forms
