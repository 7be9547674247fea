// The add-in's standard module (statistics caption, list procedures), the
// sender's address, the button faces and icon, and the library's exports.
#include <dlfcn.h>
#include <algorithm>
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>

#include "common/log.h"
#include "mail_store/safe_items.h"
#include "outlook_addin/button_faces.h"
#include "outlook_addin/mod_functions.h"
#include "tests/outlook_addin/addin_fixture.h"

namespace ostrella::testing {
namespace {

using outlook::addin::CycleMessage;

class AddinFunctionsTest : public AddinTest {};

// formatGrouped places the separator between each group of three digits counted from the right;
// the separator may be several bytes, as the last case shows.
TEST(AddinFormat, DigitsGroupedByThrees) {
  struct {
    std::uint32_t value;
    std::string separator, want;
  } cases[] = {
      {1, ",", "1"},
      {999, ",", "999"},
      {1000, ",", "1,000"},
      {1234567, ",", "1,234,567"},
      {4294967295u, ".", "4.294.967.295"},
      {123456, "\xE2\x80\xAF", "123\xE2\x80\xAF" "456"},  // a narrow no-break space, as French locales have
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(outlook::addin::formatGrouped(c.value, c.separator), c.want);
  }
}

// The wall clock's second picks the counter: 0 to 19 found, 20 to 39 reported, 40 to 59 processed;
// a missing SpamFound value reads as 0.
TEST_F(AddinFunctionsTest, CycleMessageShowsTheCounterOfTheSeconds) {
  struct {
    int second;
    std::optional<std::uint32_t> found, reported, processed;
    std::string want;
  } cases[] = {
      {0, 5, 7, 9, "Spam Found: 5"},
      {19, 1234567, 7, 9, "Spam Found: 1,234,567"},
      {19, std::nullopt, 7, 9, "Spam Found: 0"},
      {20, 5, 0, 9, "Spam Reported: 0"},
      {39, 5, 1000, 9, "Spam Reported: 1,000"},
      {40, 5, 7, 999, "Messages Processed: 999"},
      {59, 5, 7, 4294967295u, "Messages Processed: 4,294,967,295"},
      {40, 5, 7, 0, "Messages Processed: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    (void)userHive().deleteValue(settings::SpamFound.key, settings::SpamFound.name);
    if (c.found) storeDword(settings::SpamFound, *c.found);
    // Every case gives reported and processed; only found is optional.
    storeDword(settings::SpamReported, *c.reported);
    storeDword(settings::MessagesProcessed, *c.processed);
    clock_->setWallTime(atSecond(c.second));
    EXPECT_EQ(CycleMessage(*clock_, ","), c.want);
  }
}

// With the settings store broken, CycleMessage returns an empty string and logs under its own
// procedure name.
TEST_F(AddinFunctionsTest, CycleMessageLogsAFailureAndGivesNothing) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    // The broken store is scoped so it is restored before the log sink is reset.
    BrokenSettings broken;
    EXPECT_EQ(CycleMessage(*clock_, ","), "");
  }
  setLogSink({});
  // The settings store names the unreadable hive in a line of its own.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("|OstrellaForOutlook.Main.CycleMessage | ") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
}

// addToBlackList drops addresses of four characters or fewer once trimmed, and ones holding "<" or
// ">" or like the "=?" example; entries are joined with "^" and compared as whole, case-sensitive
// strings.
TEST_F(AddinFunctionsTest, BlockedListTakesOnlyPlausibleAddresses) {
  struct {
    std::string list, address, want;
  } cases[] = {
      {"", "abcd", ""},                           // four characters
      {"", "  abc  ", ""},                        // four once trimmed
      {"", "a<b@example.net", ""},
      {"", "a>b@example.net", ""},
      {"", "=?utf-8?q?x?=@example.net", ""},
      {"", "a@b.c", "a@b.c"},                     // five characters
      {"x@example.net", "x@example.net", "x@example.net"},
      {"x@example.net", "X@example.net", "x@example.net^X@example.net"},  // case-sensitive
      {"a@example.net^b@example.net", "b@example.net", "a@example.net^b@example.net"},
      // Whole entries only: a part of a listed address is another sender.
      {"boss@corp.example^b@example.net", "ss@corp.example", "boss@corp.example^b@example.net^ss@corp.example"},
      {"a@example.net^bob@x.example", "bob@x.exam", "a@example.net^bob@x.example^bob@x.exam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " + " + c.address);
    // The list is stored before each call, so every case starts from its own list.
    store(settings::BlackList, c.list);
    outlook::addin::addToBlackList(c.address);
    EXPECT_EQ(stored(settings::BlackList), c.want);
  }
}

// addToWhiteList appends any address not already present as a whole entry, with no length or
// character rules; a domain that is part of a listed address is still added.
TEST_F(AddinFunctionsTest, SafeListTakesAnyAddress) {
  struct {
    std::string list, address, want;
  } cases[] = {
      {"", "abc", "abc"},
      {"", "a<b", "a<b"},
      {"friend@example.org", "friend@example.org", "friend@example.org"},
      {"friend@example.org", "example.org", "friend@example.org^example.org"},
      {"a@example.org^example.org", "example.org", "a@example.org^example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " + " + c.address);
    store(settings::WhiteList, c.list);
    outlook::addin::addToWhiteList(c.address);
    EXPECT_EQ(stored(settings::WhiteList), c.want);
  }
}

TEST_F(AddinFunctionsTest, ListProceduresLogTheirFailure) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    BrokenSettings broken;
    outlook::addin::addToWhiteList("friend@example.org");
    outlook::addin::addToBlackList("foe@example.net");
  }
  setLogSink({});
  // Exactly two lines, in call order: one per procedure, each naming itself.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("|OstrellaForOutlook.Main.addToWhiteList | "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|OstrellaForOutlook.Main.addToBlackList | "), std::string::npos) << lines[1];
}

TEST_F(AddinFunctionsTest, GetFromAddressReadsTheSender) {
  auto addin = makeConnect();
  // The delivered message's sender is read through the automation call.
  ObjectRef item = deliver(inbox_, message("alice@example.net", "hello"));
  EXPECT_EQ(addin->call("GetFromAddress", {Variant(item)})->asString(), "alice@example.net");

  // A reference that names nothing any more (the message was moved).
  ASSERT_TRUE(item->call("Move", {Variant(ObjectRef(spam_))}));
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // A stale reference gives "" and logs the moved-or-deleted line; a value that is no message also
  // gives "" and logs a second line, whose text is not checked.
  EXPECT_EQ(addin->GetFromAddress(Variant(item)), "");
  EXPECT_EQ(addin->GetFromAddress(Variant("not a message")), "");
  setLogSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("|OstrellaForOutlook.Connect.GetFromAddress | The item has been moved or deleted."),
            std::string::npos)
      << lines[0];
}

TEST(AddinFaces, FourFacesAndTheShortcutIcon) {
  for (const char* name : {"OSTRELLA", "SAFELIST", "CONFIGURE", "REPORTS"}) {
    SCOPED_TRACE(name);
    const auto bytes = outlook::addin::buttonFace(name);
    QImage face;
    // Each face is PNG data of 16 by 16 pixels with an alpha channel; an unknown name gives no
    // bytes.
    ASSERT_TRUE(face.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "PNG"));
    EXPECT_EQ(face.size(), QSize(16, 16));
    EXPECT_TRUE(face.hasAlphaChannel());
  }
  EXPECT_TRUE(outlook::addin::buttonFace("NOSUCHFACE").empty());

  // A real icon file beside the add-in library, with a 16x16 and a 32x32 image.
  QImageReader reader(QString::fromStdString((binDir() / "ostrella.ico").string()));
  EXPECT_EQ(reader.format(), "ico");
  EXPECT_EQ(reader.imageCount(), 2);
  QImage icon = reader.read();
  ASSERT_FALSE(icon.isNull()) << reader.errorString().toStdString();
  EXPECT_EQ(icon.size(), QSize(16, 16));
  // addinFolder resolves to the canonical build folder, so links in the build path still compare
  // equal.
  EXPECT_EQ(outlook::addin::addinFolder(), std::filesystem::canonical(binDir()));
}

// The library as the mail program loads it.
TEST(AddinExports, TheFourEntryPoints) {
  // RTLD_NOW resolves every symbol while loading, so an unresolved one fails here; RTLD_LOCAL
  // keeps the library's symbols from later loads.
  void* lib = dlopen((binDir() / "libOstrellaForOutlook.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto registerServer = reinterpret_cast<int (*)()>(dlsym(lib, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<int (*)()>(dlsym(lib, "DllUnregisterServer"));
  auto getClassObject = reinterpret_cast<int (*)(const char*, void*)>(dlsym(lib, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<int (*)()>(dlsym(lib, "DllCanUnloadNow"));
  ASSERT_TRUE(registerServer && unregisterServer && getClassObject && canUnloadNow);

  // Registering returns 0, after which each listed class can be created by its name.
  ASSERT_EQ(registerServer(), 0);
  for (auto id : {outlook::addin::kConnectProgId, suite::kUtilityOutlookProgId, suite::kOutlookUtilityProgId,
                  suite::kNetConnectProgId, mailstore::kSafeMailItemProgId, threadhost::kCancelWatcherProgId}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(automation::createObject(id));
  }
  // Zero means no object made by the library is alive.
  EXPECT_EQ(canUnloadNow(), 0);
  {
    std::shared_ptr<automation::Object> made;
    // A known class fills the out pointer with an object that answers the add-in's calls.
    EXPECT_EQ(getClassObject("ostrellaforoutlook.connect", &made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->call("OnStartupComplete", {Variant()}));
    // While that object is held the library reports 1, that it cannot be unloaded.
    EXPECT_EQ(canUnloadNow(), 1);
    std::shared_ptr<automation::Object> other;
    // An unknown class or a null name returns nonzero and leaves the out pointer null.
    EXPECT_NE(getClassObject("Other.Class", &other), 0);
    EXPECT_EQ(other, nullptr);
    EXPECT_NE(getClassObject(nullptr, &other), 0);
  }
  // Once the held object leaves the block the library can be unloaded again.
  EXPECT_EQ(canUnloadNow(), 0);
  EXPECT_EQ(unregisterServer(), 0);
  // After unregistering, the class can no longer be created; registering again restores it for any
  // later test in the process.
  EXPECT_FALSE(automation::createObject(outlook::addin::kConnectProgId));
  EXPECT_EQ(registerServer(), 0);
  dlclose(lib);
}

}  // namespace
}  // namespace ostrella::testing
