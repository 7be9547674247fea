// The add-in's entry points to its dialogs (first cut: plain windows).
#include "outlook_forms/forms.h"

#include <QDialog>
#include <QWidget>

namespace ostrella::outlook::forms {

class ProcessingWindow : public QWidget {
 public:
  using QWidget::QWidget;
  std::shared_ptr<threadhost::ThreadHost> host;
};

namespace {
class NullObject : public automation::Dispatch {};
}  // namespace

QWidget* showConfig(automation::ObjectRef, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  return w;
}

int showRegisterOptions(automation::ObjectRef, bool modal, QWidget* parent) {
  if (modal) {
    QDialog d(parent);
    return d.exec();
  }
  auto* w = new QWidget(parent);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  return 0;
}

CleanseChoice askCleanseOptions(QWidget*) { return {}; }

ProcessingWindow* newProcessingWindow(QWidget* parent) { return new ProcessingWindow(parent); }

std::shared_ptr<automation::Object> processingObject(ProcessingWindow*) { return std::make_shared<NullObject>(); }

void setProcessingHost(ProcessingWindow* window, std::shared_ptr<threadhost::ThreadHost> host) {
  window->host = std::move(host);
}

QWidget* showSpamReported(QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  return w;
}

}  // namespace ostrella::outlook::forms
