// The byte encoding of strings on the bus (the cross-process behaviour is
// tested in tests/engine).
#include "platform/dbus_remoting.h"

#include <gtest/gtest.h>

namespace ostrella::automation::dbus::internal {
namespace {

using namespace std::string_literals;

TEST(BusStringTest, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  struct {
    std::string bytes;
    std::optional<std::string> wire;  // nullopt: only the round trip is checked
  } cases[] = {
      {"", ""},
      {"plain ASCII\r\n", "plain ASCII\r\n"},
      {"\0"s, "\xC4\x80"},
      {"\x80\xff", "\xC2\x80\xC3\xBF"},
      {"\xC3\xA9", "\xC3\x83\xC2\xA9"},  // UTF-8 input is bytes too
      {all, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const std::string wire = encodeBytes(c.bytes);
    if (c.wire) {
      EXPECT_EQ(wire, *c.wire);
    }
    EXPECT_EQ(wire.find('\0'), std::string::npos);
    auto back = decodeBytes(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(BusStringTest, RejectsWhatTheEncoderNeverWrites) {
  for (const std::string& bad : {"\xC5\x80"s, "\xC2"s, "\x80"s, "\xE2\x82\xAC"s, "\0"s}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeBytes(bad));
  }
}

}  // namespace
}  // namespace ostrella::automation::dbus::internal
