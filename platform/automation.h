// The automation layer: what COM's IDispatch, VARIANT and ProgIDs are to the
// suite. Objects are called by member name with Variant arguments; classes
// are created by ProgID (or class identifier in braces) from one class table.
// An object starts when created and ends when its last reference is dropped
// (its constructor and destructor are Class_Initialize and Class_Terminate).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace ostrella::automation {

class Object;
using ObjectRef = std::shared_ptr<Object>;

class Variant {
 public:
  enum class Type { kEmpty, kBool, kInt16, kInt32, kString, kStringArray, kObject };

  Variant() = default;
  Variant(bool v) : v_(v) {}                                  // NOLINT: implicit by design
  Variant(std::int16_t v) : v_(v) {}                          // NOLINT
  Variant(std::int32_t v) : v_(v) {}                          // NOLINT
  Variant(std::string v) : v_(Text{std::make_shared<std::string>(std::move(v)), true}) {}  // NOLINT
  Variant(std::string_view v) : Variant(std::string(v)) {}    // NOLINT
  Variant(const char* v) : Variant(std::string(v)) {}         // NOLINT
  Variant(std::vector<std::string> v) : v_(std::move(v)) {}   // NOLINT
  Variant(ObjectRef v) : v_(std::move(v)) {}                  // NOLINT
  // A string that shares `text` instead of copying it (a message of
  // megabytes passes through a call this way); nobody may change the text
  // while the variant holds it.
  explicit Variant(std::shared_ptr<const std::string> text) : v_(Text{std::move(text), false}) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isEmpty() const { return type() == Type::kEmpty; }

  // Conversions the way automation coerces a VARIANT: a string "True" or
  // "False" (any case) or a number gives a boolean, numbers and booleans give
  // text ("True"/"False", decimal), empty gives "", 0 or false.
  Result<bool> toBool() const;
  Result<std::int16_t> toInt16() const;
  Result<std::int32_t> toInt32() const;
  Result<std::string> toString() const;

  // Direct access; the type must match.
  bool asBool() const { return std::get<bool>(v_); }
  std::int32_t asInt32() const { return std::get<std::int32_t>(v_); }
  // A string's text; copies of a string variant share it.
  const std::string& asString() const { return *std::get<Text>(v_).text; }
  // The text shared by this string variant and its copies (to tell whether
  // a result is the very text passed in).
  const std::shared_ptr<const std::string>& sharedString() const { return std::get<Text>(v_).text; }
  // The text to change: a copy of its own first when it is shared.
  std::string& mutableString();
  // Moves the text out (copied when it is shared); the variant is left
  // holding an empty string.
  std::string takeString();
  const std::vector<std::string>& asStringArray() const { return std::get<std::vector<std::string>>(v_); }
  const ObjectRef& asObject() const { return std::get<ObjectRef>(v_); }

  bool operator==(const Variant& other) const { return v_ == other.v_; }

 private:
  // A string, shared between copies: passing a variant on (by value, into
  // a handler's arguments, back as the result) never copies its text.
  struct Text {
    std::shared_ptr<const std::string> text;
    bool own = false;  // made here, not handed in: changed in place once unshared
    bool operator==(const Text& other) const { return text == other.text || *text == *other.text; }
  };
  std::variant<std::monostate, bool, std::int16_t, std::int32_t, Text, std::vector<std::string>, ObjectRef> v_;
};

// An object reached by member name.
class Object {
 public:
  virtual ~Object() = default;
  // Calls `member` (names compare without regard to ASCII case) with `args`.
  // A by-reference parameter writes its value back into `args`. Fails with
  // kNotFound for an unknown member, kInvalidArgument for a wrong argument
  // count or an argument that does not convert, and with the member's own
  // error (its description as Err.Description would give it) otherwise.
  virtual Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) = 0;

  // Convenience: call with arguments by value.
  Result<Variant> call(std::string_view member, std::vector<Variant> args = {}) { return invoke(member, args); }
};

// Events an object raises (what COM's connection points are): a holder
// hooks an event by name and keeps the connection it gets; dropping the
// connection unhooks. Handlers run on the thread that raises the event.
using EventHandler = std::function<void(std::vector<Variant>& args)>;

class EventConnection {
 public:
  EventConnection() = default;
  EventConnection(EventConnection&& other) noexcept;
  EventConnection& operator=(EventConnection&& other) noexcept;
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;
  ~EventConnection();
  // Unhooks now; a raise already running on another thread may still call
  // the handler once, a later one does not.
  void disconnect();
  bool connected() const { return static_cast<bool>(entry_); }

 private:
  friend class EventSource;
  struct Entry;
  std::shared_ptr<Entry> entry_;
};

// Base of objects that raise events (mixed in next to Object).
class EventSource {
 public:
  EventSource() = default;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  virtual ~EventSource();
  // Hooks `handler` to `event` (names compare without regard to ASCII case).
  EventConnection advise(std::string_view event, EventHandler handler);
  // Number of live connections to `event`.
  std::size_t adviseCount(std::string_view event) const;

 protected:
  // Calls every live handler of `event` in the order they were hooked;
  // arguments written by one handler are seen by the next (by reference).
  void raise(std::string_view event, std::vector<Variant>& args);
  // Told after a connection to `event` was made or dropped (an object that
  // watches something only while anyone listens starts or stops here).
  virtual void adviseChanged(std::string_view event) { (void)event; }

 private:
  friend class EventConnection;
  struct Table;
  std::shared_ptr<Table> table() const;
  mutable std::mutex mu_;
  mutable std::shared_ptr<Table> table_;
};

// Hooks `event` of `object`; kNotFound when the object raises no events.
Result<EventConnection> advise(const ObjectRef& object, std::string_view event, EventHandler handler);

// A member's declared parameter type; arguments are converted to it before
// the handler runs.
enum class ParamType { kVariant, kBool, kInt16, kInt32, kString, kObject };

struct Param {
  ParamType type = ParamType::kVariant;
  bool byRef = false;
};

// Base for classes written in C++: each class adds its members in interface
// order in its constructor.
class Dispatch : public Object {
 public:
  using Handler = std::function<Result<Variant>(std::vector<Variant>& args)>;

  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override;
  // Member names in interface order.
  std::vector<std::string> memberNames() const;

 protected:
  void addMember(std::string name, std::vector<Param> params, Handler handler);

 private:
  struct Member {
    std::string name;
    std::vector<Param> params;
    Handler handler;
  };
  std::vector<Member> members_;
};

// The class table. A factory runs for each createObject.
using Factory = std::function<Result<ObjectRef>()>;

// Registers (or replaces) a class under its ProgID and, when not empty, its
// class identifier in braces ("{088AC302-...}"). Both compare case-insensitively.
void registerClass(std::string_view progId, std::string_view clsid, Factory factory);
// Removes a class (tests).
void unregisterClass(std::string_view progId);
// Creates an object by ProgID or class identifier; kNotFound when no class
// is registered under that name.
Result<ObjectRef> createObject(std::string_view progIdOrClsid);

}  // namespace ostrella::automation
