// What the add-in's dialogs share: their error trap and log tags, calls on
// the mail program's objects by member name, and the suite's look.
#pragma once

#include <QPushButton>
#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_trap.h"
#include "platform/automation.h"

class QWidget;

namespace ostrella::outlook::forms {

using automation::ObjectRef;
using automation::Variant;

// Runs the handler `control` of `form` under its trap: the first failure
// ends it with one log line tagged "OstrellaForOutlook.<form>.<control>".
template <class Body>
void trap(std::string_view form, std::string_view control, Body&& body) noexcept {
  trapWithTag("OstrellaForOutlook." + std::string(form) + ".", control, std::forward<Body>(body));
}

// The object a variant holds; fails (throws Trapped) when it holds none.
ObjectRef objectIn(const Variant& v);
// Whether a variant holds an object (a picker closed without a choice
// gives nothing).
bool isObject(const Variant& v);
// member(args) on `object`; fails with the member's error.
Variant callOn(const Variant& object, std::string_view member, std::vector<Variant> args = {});
// The variant as text; fails when it does not convert.
std::string textOf(const Variant& v);
// The "MAPI" namespace of the mail program `application`.
Variant mapiNamespaceOf(const ObjectRef& application);

QString toQString(std::string_view text);
std::string toStdString(const QString& text);

// The suite's look for a dialog: the suite font at the dialogs' size.
void applyDialogLook(QWidget* dialog);
// A push button named `name` (the control's name) with `text`.
QPushButton* namedButton(const QString& text, const char* name, QWidget* parent);

}  // namespace ostrella::outlook::forms
