// The clipboard within one process: exclusive opening, bytes kept exactly,
// formats replaced and emptied. Between processes: tests/desktop.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_env.h"

namespace ostrella {
namespace {

// Each test gets a fresh temporary directory and points OSTRELLA_RUNTIME_DIR at it, so the
// clipboard's files land under that directory; the last test reads the file dir_/clipboard/text
// from there.
class ClipboardTest : public ::testing::Test {
 protected:
  // Opens the clipboard and records a non-fatal failure, with the error's message, when it can't.
  // It then returns null, so callers must ASSERT_NE on the result before using it.
  std::unique_ptr<Clipboard> opened() {
    auto c = Clipboard::open();
    EXPECT_TRUE(c.ok()) << (c ? "" : c.error().message);
    return c ? std::move(*c) : nullptr;
  }

  testing::TempDir dir_;
  // Declared after dir_ so the directory exists before its path is read here. Members are
  // destroyed in reverse order, so the variable is restored before the directory goes.
  testing::ScopedEnv runtime_{"OSTRELLA_RUNTIME_DIR", dir_.path().string()};
};

// Returns every byte value 0 to 255 once, in order, so any altered or dropped byte shows up as a
// mismatch.
std::string allByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST_F(ClipboardTest, OneHolderAtATime) {
  auto holder = opened();
  ASSERT_NE(holder, nullptr);
  auto second = Clipboard::open();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, Error::Code::kBusy);
  // Destroying the holder is what releases the clipboard; only after that does a new open succeed.
  holder.reset();
  EXPECT_NE(opened(), nullptr);
}

TEST_F(ClipboardTest, TextAndBitmapKeepTheirBytesAcrossHolders) {
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"plain", "From: a@b.example"},
      {"CR LF lines", "Subject: x\r\n\r\nbody line\r\n"},
      {"zero inside", std::string("a\0b\0", 4)},
      {"all byte values", allByteValues()},
      {"large", std::string(3 * 1024 * 1024 + 7, '\xe9')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto writer = opened();
      ASSERT_NE(writer, nullptr);
      ASSERT_TRUE(writer->setText(c.bytes).ok());
      // The bitmap gets different bytes ("bmp" appended), so a swap of the two formats is caught.
      ASSERT_TRUE(writer->setBitmap(c.bytes + "bmp").ok());
    }
    auto reader = opened();
    ASSERT_NE(reader, nullptr);
    auto text = reader->text();
    ASSERT_TRUE(text.ok());
    // text() returns a result holding an optional: ok() says the read worked, has_value() says
    // text was stored. The "empty" case must still be a present, empty string.
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ(**text, c.bytes);
    auto bitmap = reader->bitmap();
    ASSERT_TRUE(bitmap.ok());
    ASSERT_TRUE(bitmap->has_value());
    EXPECT_EQ(**bitmap, c.bytes + "bmp");
  }
}

TEST_F(ClipboardTest, FormatsAreReplacedOneByOneAndEmptiedTogether) {
  auto c = opened();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->text().ok());
  EXPECT_FALSE(c->text()->has_value()) << "a new clipboard holds no text";
  EXPECT_FALSE(c->bitmap()->has_value());

  ASSERT_TRUE(c->setBitmap("BM").ok());
  ASSERT_TRUE(c->setText("first, longer text").ok());
  ASSERT_TRUE(c->setText("second").ok());
  EXPECT_EQ(c->text()->value_or("none"), "second");
  EXPECT_EQ(c->bitmap()->value_or("none"), "BM") << "setting the text keeps the bitmap";

  ASSERT_TRUE(c->empty().ok());
  EXPECT_FALSE(c->text()->has_value());
  EXPECT_FALSE(c->bitmap()->has_value());
  EXPECT_TRUE(c->empty().ok()) << "emptying an empty clipboard";

  // The text file must be readable and writable by its owner only: the mode's permission bits are
  // 0600.
  struct stat st {};
  ASSERT_TRUE(c->setText("x").ok());
  ASSERT_EQ(::stat((dir_ / "clipboard" / "text").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ostrella
