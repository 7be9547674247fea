// The automation layer's dispatch and class table.
#include "platform/automation.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "platform/ascii.h"

namespace ostrella::automation {

namespace {

Error typeMismatch() { return makeError(Error::Code::kInvalidArgument, "Type mismatch"); }

// Accepts a decimal integer with optional surrounding blanks and nothing else. The whole trimmed
// text must be consumed, so " 7 " gives 7 while "12abc" stops at 'a' and fails. An empty or
// all-blank string, a leading '+' (from_chars refuses it) and a value beyond int64 also give a
// type mismatch rather than an overflow.
Result<std::int64_t> parseNumber(std::string_view s) {
  s = ascii::trimBlanks(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return typeMismatch();
  return v;
}

// Widens each scalar kind to int64 so the typed conversions share one path and apply their own
// range checks. String arrays and objects have no number and fail.
Result<std::int64_t> toInteger(const Variant& v) {
  switch (v.type()) {
    case Variant::Type::kEmpty: return std::int64_t{0};
    case Variant::Type::kBool: return std::int64_t{v.asBool() ? -1 : 0};  // automation's True is -1
    // toInt32 answers an int16 directly, so this cannot recurse back here or fail.
    case Variant::Type::kInt16: return std::int64_t{*v.toInt32()};
    case Variant::Type::kInt32: return std::int64_t{v.asInt32()};
    case Variant::Type::kString: {
      // The words are tried before numbers, so "TRUE" gives -1 rather than a parse failure.
      if (ascii::equalsIgnoreCase(v.asString(), "True")) return std::int64_t{-1};
      if (ascii::equalsIgnoreCase(v.asString(), "False")) return std::int64_t{0};
      return parseNumber(v.asString());
    }
    default: return typeMismatch();
  }
}

}  // namespace

// Copy-on-write: the text is copied unless this variant made it and is its only holder. Handed-in
// text (own false) is copied on its first change even when unshared. Text shared with another
// variant is copied so that variant's value stays put.
std::string& Variant::mutableString() {
  Text& t = std::get<Text>(v_);
  if (!t.own || t.text.use_count() != 1) t = Text{std::make_shared<std::string>(*t.text), true};
  // Made here as a non-const string, and no other variant shares it.
  return const_cast<std::string&>(*t.text);
}

// For owned, unshared text the move steals the buffer; otherwise mutableString has made a private
// copy, and that copy is moved. A fresh owned empty string replaces it, so the variant still
// compares equal to Variant("").
std::string Variant::takeString() {
  std::string taken = std::move(mutableString());
  v_ = Text{std::make_shared<std::string>(), true};
  return taken;
}

// Anything but a bool goes by its integer value, so -2 and " 7 " are true, "0", "False" and empty
// are false, and "yes" fails.
Result<bool> Variant::toBool() const {
  if (type() == Type::kBool) return asBool();
  auto n = toInteger(*this);
  if (!n) return n.error();
  return *n != 0;
}

Result<std::int16_t> Variant::toInt16() const {
  if (type() == Type::kInt16) return std::get<std::int16_t>(v_);
  auto n = toInteger(*this);
  if (!n) return n.error();
  // Example: "32768" parses as 32768 but exceeds INT16_MAX, so it reports "Overflow" rather than a
  // type mismatch.
  if (*n < INT16_MIN || *n > INT16_MAX) return makeError(Error::Code::kInvalidArgument, "Overflow");
  return static_cast<std::int16_t>(*n);
}

Result<std::int32_t> Variant::toInt32() const {
  if (type() == Type::kInt16) return std::int32_t{std::get<std::int16_t>(v_)};
  if (type() == Type::kInt32) return asInt32();
  auto n = toInteger(*this);
  if (!n) return n.error();
  if (*n < INT32_MIN || *n > INT32_MAX) return makeError(Error::Code::kInvalidArgument, "Overflow");
  return static_cast<std::int32_t>(*n);
}

// A string comes back exactly as stored, untrimmed and in its own case, so "false" stays "false".
Result<std::string> Variant::toString() const {
  switch (type()) {
    case Type::kEmpty: return std::string();
    case Type::kBool: return std::string(asBool() ? "True" : "False");
    case Type::kInt16: return std::to_string(std::get<std::int16_t>(v_));
    case Type::kInt32: return std::to_string(asInt32());
    case Type::kString: return asString();
    default: return typeMismatch();
  }
}

namespace {

// Gives a Variant of the declared type, or the argument itself when no change is needed. The
// argument is taken by const reference, so a failure leaves it untouched.
Result<Variant> convert(const Variant& v, ParamType type) {
  switch (type) {
    case ParamType::kVariant: return v;
    case ParamType::kBool: {
      auto r = v.toBool();
      if (!r) return r.error();
      return Variant(*r);
    }
    case ParamType::kInt16: {
      auto r = v.toInt16();
      if (!r) return r.error();
      return Variant(*r);
    }
    case ParamType::kInt32: {
      auto r = v.toInt32();
      if (!r) return r.error();
      return Variant(*r);
    }
    case ParamType::kString: {
      // A string is passed on as it is: its text is shared, not copied.
      if (v.type() == Variant::Type::kString) return v;
      auto r = v.toString();
      if (!r) return r.error();
      return Variant(std::move(*r));
    }
    case ParamType::kObject:
      // An empty variant stands for no object and passes, so a kObject handler may receive either.
      if (v.type() == Variant::Type::kObject || v.isEmpty()) return v;
      return typeMismatch();
  }
  return typeMismatch();
}

}  // namespace

// Kept in the order added. A name added twice keeps both entries, but invoke only ever reaches the
// first.
void Dispatch::addMember(std::string name, std::vector<Param> params, Handler handler) {
  members_.push_back({std::move(name), std::move(params), std::move(handler)});
}

std::vector<std::string> Dispatch::memberNames() const {
  std::vector<std::string> names;
  for (const auto& m : members_) names.push_back(m.name);
  return names;
}

// Linear, case-insensitive search where the first match decides. A match with the wrong count
// fails at once, without looking further. Arguments convert in order, and the first failure is
// returned.
Result<Variant> Dispatch::invoke(std::string_view member, std::vector<Variant>& args) {
  for (auto& m : members_) {
    if (!ascii::equalsIgnoreCase(m.name, member)) continue;
    if (args.size() != m.params.size())
      return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
    // Convert into a copy, so a failed conversion leaves the caller's
    // arguments alone; by-reference ones are written back after the call.
    std::vector<Variant> converted;
    converted.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      auto c = convert(args[i], m.params[i].type);
      if (!c) return c.error();
      converted.push_back(std::move(*c));
    }
    // The handler sees converted values, so asBool and the like need no type checks. Its result,
    // success or error, is returned only after the write-back below.
    auto result = m.handler(converted);
    for (std::size_t i = 0; i < args.size(); ++i)
      if (m.params[i].byRef) args[i] = std::move(converted[i]);
    return result;
  }
  return makeError(Error::Code::kNotFound, "Object doesn't support this property or method: " + std::string(member));
}

namespace {

struct ClassEntry {
  std::string progId;
  std::string clsid;
  Factory factory;
};

std::mutex gClassesMu;
// A function-local static, built on first use, so a registration made during another file's static
// initialization finds the table ready.
std::vector<ClassEntry>& classes() {
  static std::vector<ClassEntry> table;
  return table;
}

}  // namespace

// Only the ProgID decides replacement. Two ProgIDs may share a clsid, and createObject then finds
// the earlier one.
void registerClass(std::string_view progId, std::string_view clsid, Factory factory) {
  std::lock_guard lock(gClassesMu);
  for (auto& e : classes()) {
    if (ascii::equalsIgnoreCase(e.progId, progId)) {
      e.clsid = clsid;
      e.factory = std::move(factory);
      return;
    }
  }
  classes().push_back({std::string(progId), std::string(clsid), std::move(factory)});
}

void unregisterClass(std::string_view progId) {
  std::lock_guard lock(gClassesMu);
  std::erase_if(classes(), [&](const ClassEntry& e) { return ascii::equalsIgnoreCase(e.progId, progId); });
}

Result<ObjectRef> createObject(std::string_view name) {
  Factory factory;
  {
    std::lock_guard lock(gClassesMu);
    for (const auto& e : classes()) {
      // An entry with an empty clsid is found only by its ProgID. The first match in registration
      // order wins.
      if (ascii::equalsIgnoreCase(e.progId, name) || (!e.clsid.empty() && ascii::equalsIgnoreCase(e.clsid, name))) {
        // Copied so the call survives the entry being replaced or removed once the lock is
        // released.
        factory = e.factory;
        break;
      }
    }
  }
  // The factory runs outside the lock: it may start a server or create
  // further objects.
  if (!factory) return makeError(Error::Code::kNotFound, "ActiveX component can't create object: " + std::string(name));
  return factory();
}

// Events. The table lives apart from the source so a connection can
// outlive its source; each entry knows its table weakly.
struct EventSource::Table {
  std::mutex mu;
  std::vector<std::shared_ptr<EventConnection::Entry>> entries;
  EventSource* owner = nullptr;
};

struct EventConnection::Entry {
  std::string event;
  EventHandler handler;
  std::weak_ptr<EventSource::Table> table;
  // Atomic because disconnect may clear it on one thread while raise reads it on another.
  std::atomic<bool> live{true};
};

EventConnection::EventConnection(EventConnection&& other) noexcept : entry_(std::move(other.entry_)) {}

EventConnection& EventConnection::operator=(EventConnection&& other) noexcept {
  if (this != &other) {
    disconnect();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

EventConnection::~EventConnection() { disconnect(); }

void EventConnection::disconnect() {
  // Moving the entry out first makes a second call, or the destructor after an explicit call, a
  // no-op, and makes connected() false.
  auto entry = std::move(entry_);
  if (!entry) return;
  // Cleared before removal, so a raise that already took its snapshot skips this handler if it has
  // not reached it yet.
  entry->live = false;
  auto table = entry->table.lock();
  if (!table) return;
  EventSource* owner = nullptr;
  {
    std::lock_guard lock(table->mu);
    std::erase(table->entries, entry);
    owner = table->owner;
  }
  // Runs after removal and outside the lock, so an override calling adviseCount sees the reduced
  // count without deadlocking on the table's mutex.
  if (owner) owner->adviseChanged(entry->event);
}

// Entries stay for their connections to remove; clearing owner stops a later disconnect from
// calling into a destroyed object.
EventSource::~EventSource() {
  std::lock_guard lock(mu_);
  if (!table_) return;
  std::lock_guard tableLock(table_->mu);
  table_->owner = nullptr;
  for (auto& e : table_->entries) e->live = false;
}

// Created lazily; const so adviseCount can use it, hence mu_ and table_ are mutable.
std::shared_ptr<EventSource::Table> EventSource::table() const {
  std::lock_guard lock(mu_);
  if (!table_) {
    table_ = std::make_shared<Table>();
    table_->owner = const_cast<EventSource*>(this);
  }
  return table_;
}

EventConnection EventSource::advise(std::string_view event, EventHandler handler) {
  auto t = table();
  auto entry = std::make_shared<EventConnection::Entry>();
  entry->event = std::string(event);
  entry->handler = std::move(handler);
  entry->table = t;
  {
    std::lock_guard lock(t->mu);
    t->entries.push_back(entry);
  }
  adviseChanged(event);
  EventConnection c;
  c.entry_ = std::move(entry);
  return c;
}

std::size_t EventSource::adviseCount(std::string_view event) const {
  auto t = table();
  std::lock_guard lock(t->mu);
  std::size_t n = 0;
  for (const auto& e : t->entries) n += ascii::equalsIgnoreCase(e->event, event) ? 1 : 0;
  return n;
}

// Handlers run outside the lock on a snapshot of the matching entries, so a handler may advise or
// disconnect, even itself, without deadlock. One hooked during the raise is not called by it, and
// one disconnected during it is skipped through live.
void EventSource::raise(std::string_view event, std::vector<Variant>& args) {
  std::vector<std::shared_ptr<EventConnection::Entry>> hooked;
  {
    auto t = table();
    std::lock_guard lock(t->mu);
    for (const auto& e : t->entries)
      if (ascii::equalsIgnoreCase(e->event, event)) hooked.push_back(e);
  }
  for (const auto& e : hooked)
    if (e->live) e->handler(args);
}

Result<EventConnection> advise(const ObjectRef& object, std::string_view event, EventHandler handler) {
  // A cross-cast between sibling bases, possible because Object is polymorphic. An object not
  // deriving from EventSource gives null.
  auto* source = dynamic_cast<EventSource*>(object.get());
  if (!source) return makeError(Error::Code::kNotFound, "Object doesn't raise events: " + std::string(event));
  return source->advise(event, std::move(handler));
}

}  // namespace ostrella::automation
