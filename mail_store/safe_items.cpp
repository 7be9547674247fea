// SafeMailItem, SafeContactItem, MAPIUtils and the class registration.
#include "mail_store/safe_items.h"

#include <memory>

#include "mail_store/objects.h"

namespace ostrella::mailstore {

namespace {

// A recipient reduced to one address: every member answers from the address it was built with.
class SafeRecipient : public ModelObject {
 public:
  explicit SafeRecipient(std::string address) : address_(std::move(address)) {
    addMethod("Fields", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto tag = args[0].toInt32();
      if (!tag) return tag.error();
      // Any of these three property tags yields the same address; any other tag yields an empty
      // string rather than an error.
      if (*tag == kTagSmtpAddress || *tag == kTagRecipientAddress2 || *tag == kTagEmailAddress) return Variant(address_);
      return Variant(std::string());
    });
    addProperty("Address", [this]() -> Result<Variant> { return Variant(address_); });
  }

 private:
  std::string address_;
};

// Item counts from 1, so with two addresses Item(2) returns addresses_[1], while Item(0) and
// Item(3) fail as out of bounds.
class SafeRecipients : public ModelObject {
 public:
  explicit SafeRecipients(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
    addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(addresses_.size())); });
    addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto i = args[0].toInt32();
      if (!i) return i.error();
      if (*i < 1 || *i > static_cast<std::int32_t>(addresses_.size()))
        return makeError(Error::Code::kInvalidArgument, "Array index out of bounds.");
      return Variant(ObjectRef(std::make_shared<SafeRecipient>(addresses_[static_cast<std::size_t>(*i - 1)])));
    });
  }

 private:
  std::vector<std::string> addresses_;
};

// Wraps the MailItem assigned to Item. Fields, Recipients, Body and HTMLBody all read through
// parsed(), so they fail until Item is set, and fail with the item's own error once its message is
// moved or deleted.
class SafeMailItem : public ModelObject {
 public:
  SafeMailItem() {
    addProperty(
        "Item", [this]() -> Result<Variant> { return item_ ? Variant(ObjectRef(item_)) : Variant(); },
        [this](const Variant& v) -> Status {
          // item_ is replaced before the check, so a failed assignment also drops the item set
          // earlier.
          item_ = mailItemOf(v);
          if (!item_) return makeError(Error::Code::kInvalidArgument, "Object required: a mail item");
          return {};
        });
    addMethod("Fields", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto tag = args[0].toInt32();
      if (!tag) return tag.error();
      auto p = parsed();
      if (!p) return p.error();
      // Only the sender address and transport headers are served; any other tag gives an empty
      // string.
      switch (*tag) {
        case kTagSenderEmailAddress: return Variant((*p)->senderAddress);
        case kTagTransportHeaders: return Variant((*p)->headers);
        default: return Variant(std::string());
      }
    });
    addProperty("Recipients", [this]() -> Result<Variant> {
      auto p = parsed();
      if (!p) return p.error();
      // Each read builds a new collection from the addresses of that parse, so a held Recipients
      // object does not follow later changes.
      return Variant(ObjectRef(std::make_shared<SafeRecipients>((*p)->recipients)));
    });
    addProperty("Body", [this]() -> Result<Variant> {
      auto p = parsed();
      if (!p) return p.error();
      return Variant((*p)->body);
    });
    addProperty("HTMLBody", [this]() -> Result<Variant> {
      auto p = parsed();
      if (!p) return p.error();
      return Variant((*p)->htmlBody);
    });
  }

 private:
  // Gives an unset Item the same error a script gets for an unset object variable; otherwise the
  // item's parse, from its per-thread cache when the file is unchanged.
  Result<std::shared_ptr<const ParsedMessage>> parsed() const {
    if (!item_) return makeError(Error::Code::kInvalidArgument, "Object variable or With block variable not set");
    return item_->parsed();
  }
  std::shared_ptr<MailItem> item_;
};

// Holds only a ContactItem; Email1Address fails until one is assigned.
class SafeContactItem : public ModelObject {
 public:
  SafeContactItem() {
    addProperty(
        "Item", [this]() -> Result<Variant> { return item_ ? Variant(ObjectRef(item_)) : Variant(); },
        [this](const Variant& v) -> Status {
          // A non-object variant or an object of another class leaves item_ null, which clears any
          // earlier contact.
          item_ = v.type() == Variant::Type::kObject ? std::dynamic_pointer_cast<ContactItem>(v.asObject()) : nullptr;
          if (!item_) return makeError(Error::Code::kInvalidArgument, "Object required: a contact item");
          return {};
        });
    addProperty("Email1Address", [this]() -> Result<Variant> {
      if (!item_) return makeError(Error::Code::kInvalidArgument, "Object variable or With block variable not set");
      auto a = item_->email1Address();
      if (!a) return a.error();
      return Variant(*a);
    });
  }

 private:
  std::shared_ptr<ContactItem> item_;
};

class MapiUtils : public ModelObject {
 public:
  MapiUtils() {
    // Cleanup takes no arguments and returns an empty variant.
    addMethod("Cleanup", 0, 0, [](std::vector<Variant>&) -> Result<Variant> { return Variant(); });
  }
};

}  // namespace

ObjectRef makeSafeMailItem() { return std::make_shared<SafeMailItem>(); }
ObjectRef makeSafeContactItem() { return std::make_shared<SafeContactItem>(); }
ObjectRef makeMapiUtils() { return std::make_shared<MapiUtils>(); }

// Each registered factory creates a fresh object at every creation request.
void registerMailStoreClasses() {
  automation::registerClass(kSafeMailItemProgId, "", []() -> Result<ObjectRef> { return makeSafeMailItem(); });
  automation::registerClass(kSafeContactItemProgId, "", []() -> Result<ObjectRef> { return makeSafeContactItem(); });
  automation::registerClass(kMapiUtilsProgId, "", []() -> Result<ObjectRef> { return makeMapiUtils(); });
  automation::registerClass(kApplicationProgId, "", []() -> Result<ObjectRef> {
    // The environment is read when each Application is created, so every Application gets its own
    // StoreConfig.
    return ObjectRef(std::make_shared<MailApplication>(std::make_shared<const StoreConfig>(StoreConfig::fromEnvironment())));
  });
}

}  // namespace ostrella::mailstore
