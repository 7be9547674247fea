// The dialogs' shared helpers.
#include "outlook_forms/form_support.h"

#include <QWidget>

#include "widgets/suite_font.h"

namespace ostrella::outlook::forms {

// Throws rather than returning an error, so inside a trap() body the first missing object ends the
// handler, and the trap writes its one log line.
ObjectRef objectIn(const Variant& v) {
  if (!isObject(v)) throw Trapped("Object variable or With block variable not set");
  return v.asObject();
}

// A variant typed as an object that holds an empty reference also counts as no object.
bool isObject(const Variant& v) { return v.type() == Variant::Type::kObject && v.asObject(); }

// The call goes through objectIn first, so a variant without an object fails before the member is
// reached; need turns the member's error result into a failure of the enclosing trap.
Variant callOn(const Variant& object, std::string_view member, std::vector<Variant> args) {
  return need(objectIn(object)->call(member, std::move(args)));
}

std::string textOf(const Variant& v) { return need(v.toString()); }

Variant mapiNamespaceOf(const ObjectRef& application) {
  return callOn(Variant(application), "GetNamespace", {"MAPI"});
}

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::string toStdString(const QString& text) { return text.toUtf8().toStdString(); }

void applyDialogLook(QWidget* dialog) { dialog->setFont(suiteFont(8)); }

// Auto-default is off so that Enter presses only the button a dialog marks with setDefault, not
// whichever button has focus.
QPushButton* namedButton(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoDefault(false);
  return b;
}

}  // namespace ostrella::outlook::forms
