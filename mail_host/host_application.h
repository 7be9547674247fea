// The mail program's Application as an add-in sees it: the store's
// namespace (mail_store) plus the windows: ActiveExplorer, Explorers,
// Inspectors, Name.
#pragma once

#include <memory>
#include <vector>

#include "mail_host/explorer.h"
#include "mail_store/objects.h"

namespace ostrella::mailhost {

// Members: GetNamespace("MAPI"), Session (from MailApplication),
// ActiveExplorer (nothing without a window), Explorers (Count, Item(i)),
// Inspectors (Count 0), Name ("OstrellaMail").
class HostApplication : public mailstore::MailApplication {
 public:
  explicit HostApplication(std::shared_ptr<const mailstore::StoreConfig> store);

  // Opens a window on the store and makes it the active one.
  std::shared_ptr<Explorer> openExplorer();
  // The windows not closed, oldest first.
  std::vector<std::shared_ptr<Explorer>> explorers() const;
  // The most recently opened window not closed; nullptr when there is none.
  std::shared_ptr<Explorer> activeExplorer() const;

 private:
  // Shared with the Explorers collection, which an add-in may hold longer
  // than the application lives.
  std::shared_ptr<std::vector<std::shared_ptr<Explorer>>> explorers_ =
      std::make_shared<std::vector<std::shared_ptr<Explorer>>>();
  ObjectRef explorersObject_;
  ObjectRef inspectorsObject_;
};

}  // namespace ostrella::mailhost
