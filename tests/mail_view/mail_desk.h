// A Maildir for looking at the mail window: an Inbox with a few messages
// (one read), a Spam folder at the top of the store with a subfolder, and
// the namespace over it. Shared by the window's tests and the program that
// takes its screenshot.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "mail_store/objects.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {

// The Inbox's messages, in delivery order.
struct DeskMessage {
  const char* unique;  // Maildir unique name (delivery time first)
  const char* sender;
  const char* subject;
  bool read;
};
inline constexpr DeskMessage kDeskMessages[] = {
    {"1796000000.M1P1.desk", "ann@friends.example", "Lunch on Friday?", true},
    {"1796003600.M2P1.desk", "dispatch@shop.example", "Your parcel is on its way", false},
    {"1796007200.M3P1.desk", "bob@work.example", "Minutes of the Monday meeting", false},
    {"1796010800.M4P1.desk", "deals@prizes.example", "WIN A FREE CRUISE NOW", false},
};

class MailDesk {
 public:
  MailDesk();
  const std::shared_ptr<mailstore::StoreConfig>& store() const { return store_; }
  const std::shared_ptr<mailstore::MailNamespace>& mapi() const { return mapi_; }
  std::shared_ptr<mailstore::MailFolder> inbox() const;
  std::shared_ptr<mailstore::MailFolder> spam() const;
  // Writes a plain message into `folder` (cur/ with "S" when read).
  void put(const std::shared_ptr<mailstore::MailFolder>& folder, const DeskMessage& m) const;

 private:
  TempDir dir_;
  std::shared_ptr<mailstore::StoreConfig> store_;
  std::shared_ptr<mailstore::MailNamespace> mapi_;
};

// A 16x16 face for a button (PNG bytes), one colour per `index`.
std::string sampleFacePng(int index);

}  // namespace ostrella::testing
