// What the dialogs' tests (and the screenshot program) share: isolated
// settings, a Maildir store with a Contacts folder of vCards and a Sent
// folder, the mail program's Application over it, and a folder picker that
// answers from a queue (empty: closed without a choice).
#pragma once

#include <QApplication>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mail_store/maildir.h"
#include "mail_store/objects.h"
#include "mail_store/safe_items.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {

class FormsDesk {
 public:
  FormsDesk()
      : settings_(dir_.path()),
        store_(std::make_shared<mailstore::StoreConfig>()) {
    mailstore::registerMailStoreClasses();
    store_->root = dir_ / "Maildir";
    store_->contacts = dir_ / "contacts";
    std::filesystem::create_directories(store_->contacts);
    (void)mailstore::maildir::createMaildir(store_->root);
    app_ = std::make_shared<mailstore::MailApplication>(store_);
    app_->mapiNamespace()->setPickFolderHook([this]() -> automation::ObjectRef {
      ++picks_;
      if (picked_.empty()) return nullptr;
      auto f = picked_.front();
      picked_.pop_front();
      return f;
    });
  }

  std::shared_ptr<mailstore::MailApplication> app() const { return app_; }
  automation::ObjectRef appRef() const { return app_; }
  const std::shared_ptr<mailstore::StoreConfig>& store() const { return store_; }
  std::shared_ptr<mailstore::MailFolder> inbox() const { return *app_->mapiNamespace()->defaultFolder(mailstore::kFolderInbox); }
  // A folder at the top of the store (made when missing).
  std::shared_ptr<mailstore::MailFolder> folder(const std::string& name) const {
    auto top = inbox()->parent();
    for (auto& f : top->subfolders())
      if (f->name() == name) return f;
    return *top->addFolder(name);
  }
  // The picker's next answer: `f`, or nothing (cancelled) when null.
  void pickNext(std::shared_ptr<mailstore::MailFolder> f) { picked_.push_back(std::move(f)); }
  int picks() const { return picks_; }

  // A contact card with `email` (none when empty).
  void addContact(const std::string& file, const std::string& name, const std::string& email) {
    std::ofstream out(store_->contacts / (file + ".vcf"), std::ios::binary);
    out << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" << name << "\r\n";
    if (!email.empty()) out << "EMAIL;TYPE=INTERNET:" << email << "\r\n";
    out << "END:VCARD\r\n";
  }
  // A sent message to `to` (and `cc` when given) in the Sent folder.
  void addSent(const std::string& to, const std::string& cc = {}) {
    auto sent = folder("Sent");
    const std::string name = std::to_string(1000000000 + ++sentCount_) + ".M1P1.test:2,S";
    std::ofstream out(sent->path() / "cur" / name, std::ios::binary);
    out << "From: <me@example.org>\r\nTo: " << to << "\r\n";
    if (!cc.empty()) out << "Cc: " << cc << "\r\n";
    out << "Subject: hello\r\nContent-Type: text/plain\r\n\r\nHello\r\n";
  }

  TempDir& dir() { return dir_; }
  IsolatedSettings& settings() { return settings_; }

 private:
  TempDir dir_;
  IsolatedSettings settings_;
  std::shared_ptr<mailstore::StoreConfig> store_;
  std::shared_ptr<mailstore::MailApplication> app_;
  std::deque<std::shared_ptr<mailstore::MailFolder>> picked_;
  int picks_ = 0;
  int sentCount_ = 0;
};

}  // namespace ostrella::testing
