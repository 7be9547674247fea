// What the Outlook side's tests share: a Maildir store with a Spam folder,
// isolated settings, the recording reporting service and a client object
// for it, a recording launcher, and a processing window that records what
// it is told.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "common/settings.h"
#include "mail_store/objects.h"
#include "outlook_util/classes.h"
#include "outlook_util/cls_utility_outlook.h"
#include "outlook_util/gateway_object.h"
#include "platform/ascii.h"
#include "platform/launcher_fake.h"
#include "tests/support/recording_gateway.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {

using automation::ObjectRef;
using automation::Variant;

// A message as a mail server stores it: a Received line naming `ip`, the
// sender, two recipients, and a body.
inline std::string message(const std::string& from, const std::string& body, const std::string& ip = "93.184.216.34",
                           const std::string& contentType = "text/plain") {
  return "Received: from mx.example.net (mx.example.net [" + ip + "]) by mail.example.org\r\n" + "From: <" + from +
         ">\r\nTo: me@example.org, second@example.org\r\nSubject: test\r\nContent-Type: " + contentType + "\r\n\r\n" +
         body + "\r\n";
}

// headerOf keeps the header with its last CRLF; bodyOf starts just past the blank line.
inline std::string headerOf(const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 2); }
inline std::string bodyOf(const std::string& m) { return m.substr(m.find("\r\n\r\n") + 4); }

// A control of the processing window: properties read and set by name;
// every set is written to the window's record as "control.Member=value".
class RecordingControl : public automation::Object {
 public:
  // `record` is called with "name.Member=value" on every set.
  RecordingControl(std::string name, std::function<void(const std::string&)> record)
      : name_(std::move(name)), record_(std::move(record)) {}
  // No arguments means a read and returns the stored value; any argument means a set of the first
  // one, which is stored and recorded. Member names are lowercased, so "Max" and "max" are the
  // same property, while the record keeps the case used.
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    const std::string key = ascii::lower(member);
    std::lock_guard lock(mu_);
    // A property that was never set reads as an empty Variant.
    if (args.empty()) return values_[key];
    values_[key] = args[0];
    // A value with no text form is recorded as "?".
    record_(name_ + "." + std::string(member) + "=" + args[0].toString().valueOr("?"));
    return Variant();
  }
  Variant value(const std::string& member) {
    std::lock_guard lock(mu_);
    return values_[ascii::lower(member)];
  }

 private:
  std::string name_;
  std::function<void(const std::string&)> record_;
  std::mutex mu_;
  std::map<std::string, Variant> values_;
};

// Offers four named controls, each fetched by calling its name with no arguments; "Refresh" counts
// a call and runs the onRefresh hook.
class RecordingWindow : public automation::Object {
 public:
  RecordingWindow() {
    for (const char* name : {"lblProcessingStatus", "lblMessagesFound", "prgBar", "cmdClose"})
      controls_[ascii::lower(name)] =
          std::make_shared<RecordingControl>(name, [this](const std::string& line) { add(line); });
  }
  // The hook is copied under the lock and run after releasing it, so a hook that sets a control
  // (which locks `mu_` again in add) can't deadlock.
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    if (ascii::equalsIgnoreCase(member, "Refresh")) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        ++refreshes_;
        hook = onRefresh;
      }
      if (hook) hook();
      return Variant();
    }
    auto it = controls_.find(ascii::lower(member));
    // A control name called with arguments is rejected, so controls can be fetched but not
    // assigned.
    if (it == controls_.end() || !args.empty())
      return makeError(Error::Code::kNotFound, "no member " + std::string(member));
    return Variant(ObjectRef(it->second));
  }
  // at() throws for a name that is not one of the four controls.
  std::shared_ptr<RecordingControl> control(const std::string& name) { return controls_.at(ascii::lower(name)); }
  std::vector<std::string> record() {
    std::lock_guard lock(mu_);
    return record_;
  }
  // The texts shown in one control, in order.
  std::vector<std::string> texts(const std::string& prefix) {
    // Works on a snapshot taken by record(). For example, the prefix "prgBar.Max=" turns the line
    // "prgBar.Max=3" into "3".
    std::vector<std::string> out;
    for (const auto& line : record())
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }
  std::function<void()> onRefresh;  // set before the cleanse starts

 private:
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    record_.push_back(line);
  }
  // Filled only in the constructor and never changed afterwards, so it is read without the lock.
  std::map<std::string, std::shared_ptr<RecordingControl>> controls_;
  std::mutex mu_;
  std::vector<std::string> record_;
  int refreshes_ = 0;
};

// Each test gets a fresh Maildir under a temporary directory, isolated settings, a recording
// launcher put in place for the test, and a service client pointed at the recording gateway.
class OutlookTest : public ::testing::Test {
 protected:
  OutlookTest()
      : settings_(dir_.path()),
        launcher_(std::make_shared<shell::RecordingLauncher>()),
        scopedLauncher_(launcher_),
        store_(std::make_shared<mailstore::StoreConfig>()) {
    outlook::registerOutlookUtilClasses();
    store_->root = dir_ / "Maildir";
    store_->contacts = dir_ / "contacts";
    EXPECT_TRUE(mailstore::maildir::createMaildir(store_->root));
    ns_ = std::make_shared<mailstore::MailNamespace>(store_);
    inbox_ = *ns_->defaultFolder(mailstore::kFolderInbox);
    // Spam is created as a sibling of the inbox.
    spam_ = *inbox_->parent()->addFolder("Spam");
    auto client = std::make_unique<SoapClient>();
    (void)client->ConnectorProperty("ProxyServer", "");
    EXPECT_TRUE(client->MSSoapInit(gateway_.wsdl()));
    // The two timeouts given are 5 and 20 seconds.
    client->setTimeouts(std::chrono::seconds(5), std::chrono::seconds(20));
    client_ = outlook::makeGatewayClientObject(std::move(client));
  }

  // Delivers `bytes` into `folder` (new/, or cur/ with `flags`); returns
  // the item.
  ObjectRef deliver(const std::shared_ptr<mailstore::MailFolder>& folder, const std::string& bytes,
                    std::optional<std::string> flags = std::nullopt) {
    // The counter keeps file names unique. For example, the first delivery is
    // "1000000001.M1P1.test" in new/; with flags "S" it becomes "1000000001.M1P1.test:2,S" in
    // cur/.
    const std::string unique = std::to_string(1000000000 + ++delivered_) + ".M1P1.test";
    const std::string name = flags ? unique + ":2," + *flags : unique;
    std::ofstream(folder->path() / (flags ? "cur" : "new") / name, std::ios::binary) << bytes;
    // The first MessageFile field is true when the file went to new/.
    return std::make_shared<mailstore::MailItem>(folder, mailstore::maildir::MessageFile{!flags, name});
  }
  std::int64_t countIn(const std::shared_ptr<mailstore::MailFolder>& f) { return mailstore::MailItems(f).count(); }

  // A clsUtilityOutlook handed the service client and the Spam folder.
  std::shared_ptr<outlook::clsUtilityOutlook> engine() {
    auto e = std::make_shared<outlook::clsUtilityOutlook>();
    // Gives the engine only the service client and the Spam folder.
    e->DefineSingleItemGlobals(Variant(client_), Variant(ObjectRef(spam_)));
    return e;
  }
  std::vector<std::string> operations() {
    std::vector<std::string> ops;
    for (const auto& c : gateway_.calls()) ops.push_back(c.operation);
    return ops;
  }
  // Keeps only launches whose target is OstrellaSpamAlert.
  std::vector<shell::Launch> alerts() {
    std::vector<shell::Launch> out;
    for (const auto& l : launcher_->launches())
      if (l.target == "OstrellaSpamAlert") out.push_back(l);
    return out;
  }

  // Declaration order matters: settings_ and scopedLauncher_ are built from dir_ and launcher_ in
  // the initializer list, so those must stay declared before them.
  TempDir dir_;
  ProxyFreeEnvironment noProxy_;
  IsolatedSettings settings_;
  std::shared_ptr<shell::RecordingLauncher> launcher_;
  shell::ScopedLauncher scopedLauncher_;
  RecordingGateway gateway_;
  std::shared_ptr<mailstore::StoreConfig> store_;
  std::shared_ptr<mailstore::MailNamespace> ns_;
  std::shared_ptr<mailstore::MailFolder> inbox_, spam_;
  ObjectRef client_;
  // Counts the messages delivered so far and is used to name them.
  int delivered_ = 0;
};

}  // namespace ostrella::testing
