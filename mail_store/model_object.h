// Base of the mail-store objects: methods called by name as on any
// automation object, and properties: called without arguments a property is
// read, called with one argument it is set (the way the callers assign
// UnRead, Item, Caption, Max, ...).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation.h"

namespace ostrella::mailstore {

using automation::ObjectRef;
using automation::Variant;

class ModelObject : public automation::Object {
 public:
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override;
  // Member names in the order they were added.
  std::vector<std::string> memberNames() const;

 protected:
  using Getter = std::function<Result<Variant>()>;
  using Setter = std::function<Status(const Variant&)>;
  using Method = std::function<Result<Variant>(std::vector<Variant>& args)>;

  // A property; without a setter it is read-only.
  void addProperty(std::string name, Getter get, Setter set = {});
  // A method taking `minArgs` to `maxArgs` arguments (later ones optional).
  void addMethod(std::string name, std::size_t minArgs, std::size_t maxArgs, Method method);

 private:
  struct Member {
    std::string name;
    Getter get;
    Setter set;
    Method method;
    std::size_t minArgs = 0, maxArgs = 0;
  };
  std::vector<Member> members_;
};

// Returns the object a variant holds, or an error naming `what` when it holds
// none (nothing, a number, a text).
Result<ObjectRef> objectOf(const Variant& v, std::string_view what);

}  // namespace ostrella::mailstore
