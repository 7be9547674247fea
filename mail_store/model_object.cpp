// ModelObject: members by name, properties read and set by argument count.
#include "mail_store/model_object.h"

#include "platform/ascii.h"

namespace ostrella::mailstore {

// Matching is a linear, case-insensitive search, and the first match wins. A member added later
// under the same name is never reached.
Result<Variant> ModelObject::invoke(std::string_view member, std::vector<Variant>& args) {
  for (auto& m : members_) {
    if (!ascii::equalsIgnoreCase(m.name, member)) continue;
    if (m.method) {
      // The count is checked here, so every handler may index args from 0 to minArgs-1 without
      // checking again.
      if (args.size() < m.minArgs || args.size() > m.maxArgs)
        return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
      return m.method(args);
    }
    if (args.empty()) return m.get();
    // One argument to a property with a setter assigns it and returns an empty Variant. One
    // argument to a read-only property, or two or more to any property, falls through to the error
    // below.
    if (args.size() == 1 && m.set) {
      auto st = m.set(args[0]);
      if (!st) return st.error();
      return Variant();
    }
    return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
  }
  return makeError(Error::Code::kNotFound, "Object doesn't support this property or method: " + std::string(member));
}

std::vector<std::string> ModelObject::memberNames() const {
  std::vector<std::string> names;
  for (const auto& m : members_) names.push_back(m.name);
  return names;
}

void ModelObject::addProperty(std::string name, Getter get, Setter set) {
  // An entry is treated as a method only when `method` is set, so a property leaves it empty and
  // the argument bounds unused.
  members_.push_back({std::move(name), std::move(get), std::move(set), {}, 0, 0});
}

void ModelObject::addMethod(std::string name, std::size_t minArgs, std::size_t maxArgs, Method method) {
  members_.push_back({std::move(name), {}, {}, std::move(method), minArgs, maxArgs});
}

// A kObject variant holding a null object is refused too, not only numbers, texts and empty
// values.
Result<ObjectRef> objectOf(const Variant& v, std::string_view what) {
  if (v.type() != Variant::Type::kObject || !v.asObject())
    return makeError(Error::Code::kInvalidArgument, "Object required: " + std::string(what));
  return v.asObject();
}

}  // namespace ostrella::mailstore
