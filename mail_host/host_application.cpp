// The Application with its windows.
#include "mail_host/host_application.h"

#include <algorithm>

namespace ostrella::mailhost {

namespace {

Error invalidCall() { return makeError(Error::Code::kInvalidArgument, "Invalid procedure call or argument"); }

using ExplorerVector = std::vector<std::shared_ptr<Explorer>>;

// The windows not closed, oldest first.
ExplorerVector openOnes(const ExplorerVector& all) {
  // Copies the pointers, so later closing or pruning does not change a list already returned.
  ExplorerVector open;
  for (const auto& e : all)
    if (!e->closed()) open.push_back(e);
  return open;
}

// The Explorers collection: a view of the application's open windows.
class ExplorerList : public mailstore::ModelObject {
 public:
  explicit ExplorerList(std::shared_ptr<const ExplorerVector> all) : all_(std::move(all)) {
    // Counts open windows at each read, so the number follows windows opened or closed after the
    // collection was fetched.
    addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(openOnes(*all_).size())); });
    addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto i = args[0].toInt32();
      if (!i) return i.error();
      // The list is rebuilt on each call; place 1 is the oldest open window.
      auto list = openOnes(*all_);
      if (*i < 1 || *i > static_cast<std::int32_t>(list.size())) return invalidCall();
      return Variant(ObjectRef(list[static_cast<std::size_t>(*i - 1)]));
    });
  }

 private:
  // Shares the application's window vector and keeps it alive, so this collection still works
  // after the application is gone.
  std::shared_ptr<const ExplorerVector> all_;
};

// The Inspectors collection: this program opens no item windows.
class InspectorList : public mailstore::ModelObject {
 public:
  InspectorList() {
    addProperty("Count", []() -> Result<Variant> { return Variant(std::int32_t{0}); });
    // Every call fails, matching a Count of 0.
    addMethod("Item", 1, 1, [](std::vector<Variant>&) -> Result<Variant> { return invalidCall(); });
  }
};

}  // namespace

// explorersObject_ is declared after explorers_, so the shared vector already exists when the list
// is built from it.
HostApplication::HostApplication(std::shared_ptr<const mailstore::StoreConfig> store)
    : MailApplication(std::move(store)),
      explorersObject_(std::make_shared<ExplorerList>(explorers_)),
      inspectorsObject_(std::make_shared<InspectorList>()) {
  addProperty("ActiveExplorer", [this]() -> Result<Variant> {
    auto e = activeExplorer();
    // Returns Empty, not an error, when no window is open.
    return e ? Variant(ObjectRef(e)) : Variant();
  });
  addProperty("Explorers", [this]() -> Result<Variant> { return Variant(explorersObject_); });
  addProperty("Inspectors", [this]() -> Result<Variant> { return Variant(inspectorsObject_); });
  addProperty("Name", []() -> Result<Variant> { return Variant("OstrellaMail"); });
}

std::shared_ptr<Explorer> HostApplication::openExplorer() {
  // Closed windows are forgotten here; whoever still holds one keeps it.
  std::erase_if(*explorers_, [](const auto& e) { return e->closed(); });
  auto e = std::make_shared<Explorer>(mapiNamespace());
  // Added last, so activeExplorer returns it until it closes or a newer window opens.
  explorers_->push_back(e);
  return e;
}

std::vector<std::shared_ptr<Explorer>> HostApplication::explorers() const { return openOnes(*explorers_); }

std::shared_ptr<Explorer> HostApplication::activeExplorer() const {
  // Scans from the newest window, so the last one still open is the active one.
  for (auto it = explorers_->rbegin(); it != explorers_->rend(); ++it)
    if (!(*it)->closed()) return *it;
  return nullptr;
}

}  // namespace ostrella::mailhost
