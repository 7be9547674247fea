// The add-in's tests in the mail program's object model: its Application
// over the test store, with the folder picker answered by the test.
#pragma once

#include "mail_host/explorer.h"
#include "mail_host/host_application.h"
#include "platform/clipboard.h"
#include "tests/outlook_addin/addin_fixture.h"

namespace ostrella::testing {

class AddinHostTest : public AddinTest {
 protected:
  AddinHostTest() : app_(std::make_shared<mailhost::HostApplication>(store_)) {
    app_->mapiNamespace()->setPickFolderHook([this]() -> ObjectRef { return picked_; });
  }

  // A new Connect, connected to the application.
  std::shared_ptr<outlook::addin::Connect> connectNew() {
    auto addin = makeConnect();
    connect(addin, app_);
    return addin;
  }

  // The add-in's bar of `window`; nullptr when it has none.
  static ObjectRef ostrellaBar(mailhost::Explorer& window) {
    auto bar = window.commandBars()->call("Item", {"Ostrella"});
    if (!bar || bar->type() != Variant::Type::kObject) return nullptr;
    return bar->asObject();
  }

  // A property's value (the test fails when it cannot be read).
  static Variant get(const ObjectRef& o, std::string_view member) {
    auto v = o->call(member);
    EXPECT_TRUE(v) << member << ": " << v.error().message;
    return v ? *v : Variant();
  }

  static void setOrDelete(const Setting& s, const std::optional<std::string>& value) {
    if (value) store(s, *value);
    else (void)userHive().deleteValue(s.key, s.name);
  }

  std::shared_ptr<mailhost::HostApplication> app_;
  ObjectRef picked_;
};

}  // namespace ostrella::testing
