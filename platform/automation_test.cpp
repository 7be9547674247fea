// The automation layer: conversions, dispatch by name, by-reference
// arguments, the class table and object lifetime.
#include "platform/automation.h"

#include <gtest/gtest.h>

namespace ostrella::automation {
namespace {

// Each case gives what toBool and toString should return, where nullopt means that conversion must
// fail. " 7 " is trimmed to 7 for the boolean but returned untrimmed as text.
TEST(VariantTest, ConvertsAsAutomationDoes) {
  struct {
    Variant in;
    std::optional<bool> wantBool;
    std::optional<std::string> wantString;
  } cases[] = {
      {Variant(), false, ""},
      {Variant(true), true, "True"},
      {Variant(false), false, "False"},
      {Variant(std::int16_t{-2}), true, "-2"},
      {Variant(std::int32_t{0}), false, "0"},
      {Variant("True"), true, "True"},
      {Variant("false"), false, "false"},
      {Variant(" 7 "), true, " 7 "},
      {Variant("0"), false, "0"},
      {Variant("yes"), std::nullopt, "yes"},
      {Variant(std::vector<std::string>{"a", ""}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A string array has no text, so the trace falls back to a placeholder.
    SCOPED_TRACE(c.in.toString().valueOr("<not text>"));
    auto b = c.in.toBool();
    // Asserted before dereferencing, so an unexpected failure stops the case instead of reading an
    // empty optional.
    ASSERT_EQ(b.ok(), c.wantBool.has_value());
    if (b) {
      EXPECT_EQ(*b, *c.wantBool);
    }
    auto s = c.in.toString();
    ASSERT_EQ(s.ok(), c.wantString.has_value());
    if (s) {
      EXPECT_EQ(*s, *c.wantString);
    }
  }
}

// 32767 is the largest value an int16 holds, and "12abc" fails because parsing must consume the
// whole text.
TEST(VariantTest, IntegerRanges) {
  EXPECT_EQ(*Variant("32767").toInt16(), 32767);
  EXPECT_FALSE(Variant("32768").toInt16());
  EXPECT_EQ(*Variant(true).toInt32(), -1);  // automation's True
  EXPECT_FALSE(Variant("12abc").toInt32());
}

class Sample : public Dispatch {
 public:
  // When given, ended counts destructions, so a test can see when the last reference to a Sample
  // drops.
  explicit Sample(int* ended = nullptr) : ended_(ended) {
    addMember("Echo", {Param{ParamType::kString, false}}, [](std::vector<Variant>& args) {
      return Result<Variant>(args[0]);
    });
    // The by-reference bool means the handler receives a real bool and its change reaches the
    // caller's vector.
    addMember("Flip", {Param{ParamType::kBool, true}}, [](std::vector<Variant>& args) {
      args[0] = Variant(!args[0].asBool());
      return Result<Variant>(Variant("flipped"));
    });
    // makeError without a code; the dispatch test expects kFailed from it.
    addMember("Fail", {}, [](std::vector<Variant>&) -> Result<Variant> { return makeError("it broke"); });
  }
  ~Sample() override {
    if (ended_) ++*ended_;
  }

 private:
  int* ended_;
};

TEST(DispatchTest, CallsByNameWithoutRegardToCase) {
  Sample s;
  EXPECT_EQ(s.memberNames(), (std::vector<std::string>{"Echo", "Flip", "Fail"}));
  // wantError is read only when want is nullopt, so successful cases leave it defaulted.
  struct {
    std::string member;
    std::vector<Variant> args;
    std::optional<Variant> want;
    Error::Code wantError;
  } cases[] = {
      {"echo", {Variant(std::int32_t{5})}, Variant("5"), {}},
      {"ECHO", {Variant(true)}, Variant("True"), {}},
      {"Echo", {}, std::nullopt, Error::Code::kInvalidArgument},
      {"Echo", {Variant("a"), Variant("b")}, std::nullopt, Error::Code::kInvalidArgument},
      {"Missing", {}, std::nullopt, Error::Code::kNotFound},
      {"Fail", {}, std::nullopt, Error::Code::kFailed},
      {"Flip", {Variant("maybe")}, std::nullopt, Error::Code::kInvalidArgument},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = s.invoke(c.member, c.args);
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().code, c.wantError);
    }
  }
}

TEST(DispatchTest, ByReferenceArgumentsAreWrittenBack) {
  Sample s;
  // "True" converts to true, the handler flips it, and the resulting false is written back into
  // args.
  std::vector<Variant> args{Variant("True")};
  auto r = s.invoke("flip", args);
  ASSERT_TRUE(r);
  EXPECT_EQ(args[0], Variant(false));
  // A by-value argument keeps what the caller passed.
  std::vector<Variant> byValue{Variant(std::int16_t{3})};
  // Echo converts the int16 to the string "3" in its own copy, which is not written back.
  ASSERT_TRUE(s.invoke("Echo", byValue));
  EXPECT_EQ(byValue[0], Variant(std::int16_t{3}));
  // A failed conversion leaves the arguments alone.
  std::vector<Variant> bad{Variant("maybe")};
  // "maybe" fails as a boolean before the handler runs.
  EXPECT_FALSE(s.invoke("Flip", bad));
  EXPECT_EQ(bad[0], Variant("maybe"));
}

// A string passes through a call shared, not copied: the result of a
// member that returns its argument is the caller's own text; changing a
// copy never changes the text another variant holds.
TEST(DispatchTest, StringsPassThroughACallSharedAndCopiesChangeAlone) {
  Sample s;
  // 1 << 20 is 1048576 bytes, so any copy along the way would be costly; the checks compare
  // pointers, not content.
  auto text = std::make_shared<const std::string>(std::string(1 << 20, 'm'));
  std::vector<Variant> args{Variant(text)};
  auto r = s.invoke("Echo", args);
  ASSERT_TRUE(r);
  // The same pointer comes back because a kString argument passes through unconverted and the
  // handler's result copies the variant, not its text.
  EXPECT_EQ(r->sharedString(), text);
  EXPECT_EQ(args[0].sharedString(), text);

  Variant copy = *r;
  // The copy shares its text with r, args[0] and text, so this first copies and then appends only
  // to its own.
  copy.mutableString() += "!";
  EXPECT_EQ(*text, std::string(1 << 20, 'm'));
  EXPECT_EQ(r->asString(), *text);
  EXPECT_EQ(copy.asString().size(), text->size() + 1);

  // Taking the text out of a shared variant copies it and leaves the rest.
  Variant shared(text);
  EXPECT_EQ(shared.takeString(), *text);
  EXPECT_EQ(shared.asString(), "");
  EXPECT_EQ(*text, std::string(1 << 20, 'm'));
  // One of its own moves out.
  Variant own(std::string("abc"));
  std::string taken = own.takeString();
  EXPECT_EQ(taken, "abc");
  // Text compares by content, so the fresh empty string equals a separately made one.
  EXPECT_EQ(own, Variant(""));
}

TEST(ClassTableTest, CreatesByProgIdOrClassIdentifier) {
  int ended = 0;
  // The factory captures ended by reference; the class is unregistered before the test returns, so
  // the global table keeps no reference to it.
  registerClass("Test.Sample", "{11111111-2222-3333-4444-555555555555}",
                [&]() -> Result<ObjectRef> { return ObjectRef(std::make_shared<Sample>(&ended)); });
  for (const char* name : {"Test.Sample", "test.SAMPLE", "{11111111-2222-3333-4444-555555555555}"}) {
    SCOPED_TRACE(name);
    // Each name makes a fresh Sample held only by o, which ends with the iteration; the count is
    // checked after the loop.
    auto o = createObject(name);
    ASSERT_TRUE(o);
    EXPECT_EQ((*o)->call("Echo", {"x"})->asString(), "x");
  }
  // Dropping the last reference ends each object.
  EXPECT_EQ(ended, 3);
  auto missing = createObject("Test.Missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Error::Code::kNotFound);
  // A different case still finds and removes the entry.
  unregisterClass("TEST.SAMPLE");
  EXPECT_FALSE(createObject("Test.Sample"));
}

// An object that raises "Click" and records when anyone starts or stops
// listening.
class Clicker : public Dispatch, public EventSource {
 public:
  // raise is protected, so this exposes it to the test.
  void click(std::vector<Variant>& args) { raise("Click", args); }
  std::vector<std::size_t> listeners;

 protected:
  // Records the count right after each change, which shows adviseChanged runs once the table is
  // updated.
  void adviseChanged(std::string_view event) override { listeners.push_back(adviseCount(event)); }
};

TEST(EventTest, HandlersRunInHookOrderUntilTheirConnectionIsDropped) {
  auto clicker = std::make_shared<Clicker>();
  std::vector<std::string> calls;
  auto first = advise(clicker, "Click", [&](std::vector<Variant>& args) {
    calls.push_back("first");
    args[0] = true;  // by reference: the next handler sees it
  });
  ASSERT_TRUE(first);
  // "CLICK" hooks the same event as "Click".
  auto second = advise(clicker, "CLICK", [&](std::vector<Variant>& args) {
    calls.push_back(args[0].asBool() ? "second saw true" : "second saw false");
  });
  ASSERT_TRUE(second);
  std::vector<Variant> args{false};
  clicker->click(args);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second saw true"}));
  EXPECT_TRUE(args[0].asBool());

  first->disconnect();
  calls.clear();
  clicker->click(args);
  EXPECT_EQ(calls, (std::vector<std::string>{"second saw true"}));
  {
    auto moved = std::move(second).value();  // the connection moves; dropping it unhooks
  }
  calls.clear();
  clicker->click(args);
  EXPECT_TRUE(calls.empty());
  // The counts are 1 and 2 after the two advises, 1 after first disconnects, and 0 once the moved
  // connection is destroyed.
  EXPECT_EQ(clicker->listeners, (std::vector<std::size_t>{1, 2, 1, 0}));

  // A connection may outlive its source.
  auto late = advise(clicker, "Click", [](std::vector<Variant>&) {});
  // The last reference goes, freeing the source and its table, so the disconnect finds no table
  // and returns quietly.
  clicker.reset();
  late->disconnect();

  // Sample is no EventSource, so advise fails with kNotFound.
  EXPECT_FALSE(advise(std::make_shared<Sample>(nullptr), "Click", [](std::vector<Variant>&) {}));
}

TEST(EventTest, AHandlerMayUnhookItselfOrAnotherWhileTheEventRuns) {
  auto clicker = std::make_shared<Clicker>();
  int calls = 0;
  // Declared before the first handler so that handler can capture it by reference.
  EventConnection second;
  auto first = advise(clicker, "Click", [&](std::vector<Variant>&) {
    ++calls;
    second.disconnect();
  });
  second = advise(clicker, "Click", [&](std::vector<Variant>&) { ++calls; }).value();
  std::vector<Variant> none;
  // The raise snapshots both entries, but the first handler clears the second's live flag before
  // its turn, so only one call happens.
  clicker->click(none);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ostrella::automation
