// OstrellaMail's pieces: its command line, folder names and the spam
// folder, and the cleanse's progress on a terminal.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/registry_layout.h"
#include "mail_app/cleanse_command.h"
#include "mail_app/options.h"
#include "mail_app/terminal_progress.h"
#include "tests/support/test_env.h"

namespace ostrella::mailapp {
namespace {

using automation::Variant;

// Each case gives the arguments, whether parsing succeeds, and on success the expected mode,
// folder and unread flag.
TEST(Options, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    Options::Mode mode;
    std::string folder;
    bool unread;
  } cases[] = {
      {{}, true, Options::Mode::kWindow, "", false},
      {{"--headless"}, true, Options::Mode::kHeadless, "", false},
      {{"--cleanse", "Inbox"}, true, Options::Mode::kCleanse, "Inbox", false},
      {{"--cleanse=Archive/2026", "--unread"}, true, Options::Mode::kCleanse, "Archive/2026", true},
      {{"--unread", "--cleanse", "Inbox"}, true, Options::Mode::kCleanse, "Inbox", true},
      {{"--headless", "--help"}, true, Options::Mode::kHelp, "", false},
      {{"-platform", "offscreen"}, true, Options::Mode::kWindow, "", false},  // for Qt
      {{"--cleanse"}, false, {}, "", false},
      {{"--cleanse="}, false, {}, "", false},
      {{"--unread"}, false, {}, "", false},
      {{"--headless", "--cleanse", "Inbox"}, false, {}, "", false},
      {{"--headless", "--bogus"}, false, {}, "", false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // The trace shows the argument line of whichever case fails.
    SCOPED_TRACE(line);
    auto o = parseOptions(c.args);
    ASSERT_EQ(static_cast<bool>(o), c.ok);
    if (!o) {
      EXPECT_FALSE(o.error().message.empty());
      continue;
    }
    EXPECT_EQ(o->mode, c.mode);
    EXPECT_EQ(o->folder, c.folder);
    EXPECT_EQ(o->onlyUnread, c.unread);
  }
}

class FolderTest : public ::testing::Test {
 protected:
  // Settings are isolated in the temporary directory, so the spam-folder setting stored below does
  // not touch the user's own.
  FolderTest() : settings_(dir_.path()), store_(std::make_shared<mailstore::StoreConfig>()) {
    store_->root = dir_ / "Maildir";
    // The empty name makes the root Maildir itself, which is the Inbox; ".INBOX.Lists" is shown
    // under it as "Inbox/Lists".
    for (const char* d : {"", ".Archive", ".Archive.2026", ".INBOX.Lists", ".Sent"})
      EXPECT_TRUE(mailstore::maildir::createMaildir(store_->root / d));
    ns_ = std::make_shared<mailstore::MailNamespace>(store_);
  }
  testing::TempDir dir_;
  testing::IsolatedSettings settings_;
  std::shared_ptr<mailstore::StoreConfig> store_;
  std::shared_ptr<mailstore::MailNamespace> ns_;
};

TEST_F(FolderTest, FoldersByDisplayName) {
  std::vector<std::string> names;
  for (auto& f : allFolders(*ns_)) names.push_back(displayName(*f));
  // The expected order puts each folder before its subfolders, and the Inbox's subfolder before
  // "Archive".
  EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Inbox/Lists", "Archive", "Archive/2026", "Sent"}));
  struct Case {
    const char* name;
    const char* dir;  // nullptr: not found
  } cases[] = {
      {"Inbox", ""}, {"inbox", ""}, {"Archive", ".Archive"}, {"Archive/2026", ".Archive.2026"},
      {"Inbox/Lists", ".INBOX.Lists"}, {"2026", nullptr}, {"Lists", nullptr}, {"Nothing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = findFolder(*ns_, c.name);
    ASSERT_EQ(static_cast<bool>(f), c.dir != nullptr);
    if (f) {
      EXPECT_EQ((*f)->dirName(), c.dir);
    } else {
      // Every failure lists the folders there are, so each message holds "Archive/2026".
      EXPECT_NE(f.error().message.find("Archive/2026"), std::string::npos) << f.error().message;
    }
  }
}

TEST_F(FolderTest, SpamFolderFromTheSettingElseTopLevelSpamMadeWhenMissing) {
  // No setting and no ".Spam" on disk: the first call must create it as a real Maildir.
  auto made = spamFolder(*ns_);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->dirName(), ".Spam");
  EXPECT_TRUE(mailstore::maildir::isMaildir(store_->root / ".Spam"));
  EXPECT_EQ((*spamFolder(*ns_))->dirName(), ".Spam");  // found, not made twice
  auto archive = *findFolder(*ns_, "Archive");
  // The setting joins a name and an entry identifier with "^"; here the identifier is that of
  // .Archive, so spam now goes there.
  testing::store(settings::SpamFolder, "Archive^" + archive->entryId());
  EXPECT_EQ((*spamFolder(*ns_))->dirName(), ".Archive");
  // A setting naming a folder that is gone leaves the top-level Spam.
  testing::store(settings::SpamFolder, "Gone^" + std::string("46") + "2E476F6E65");
  EXPECT_EQ((*spamFolder(*ns_))->dirName(), ".Spam");
}

// Drives the progress window the way the cleanse does.
void cleanseSteps(const automation::ObjectRef& window) {
  // Each call fetches the named control from the window afresh and returns it as an object.
  auto control = [&](const char* name) { return (*window->call(name)).asObject(); };
  (void)control("lblProcessingStatus")->call("Caption", {"Starting cleanse process..."});
  (void)control("prgBar")->call("Max", {std::int32_t{2}});
  for (std::int32_t n = 1; n <= 2; ++n) {
    (void)control("prgBar")->call("Value", {n});
    (void)control("lblProcessingStatus")->call("Caption", {"Processing message " + std::to_string(n) + " of 2"});
    // The found count appears only at the second message, so the output shows when it is printed
    // relative to the status lines.
    if (n == 2) (void)control("lblMessagesFound")->call("Caption", {"Messages found: 1"});
    (void)window->call("Refresh");
  }
  (void)control("lblProcessingStatus")->call("Caption", {"Done Processing: 2 Messages Processed"});
  (void)control("cmdClose")->call("Caption", {"Close"});
  (void)control("cmdClose")->call("Enabled", {true});
}

// Runs the steps against a TerminalProgress writing to a temporary file, checks the window's final
// state, then reads back all of its output; `redraw` selects the redrawn line over plain lines,
// and `columns` sets the width.
std::string captured(bool redraw, int columns) {
  std::FILE* f = std::tmpfile();
  auto window = std::make_shared<TerminalProgress>(f, redraw, columns);
  cleanseSteps(window);
  window->finish();
  EXPECT_EQ(window->shown("status"), "Done Processing: 2 Messages Processed");
  EXPECT_EQ(window->shown("found"), "Messages found: 1");
  EXPECT_EQ(window->shown("max"), "2");
  // The bar's value reads back as the last one set, 2 of a maximum of 2.
  EXPECT_EQ((*(*window->call("prgBar")).asObject()->call("Value")).toString().valueOr(""), "2");
  std::rewind(f);
  std::string out;
  char buf[4096];
  // Reads in 4096-byte chunks until fread returns 0.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(TerminalProgress, PlainLinesOffATerminal) {
  EXPECT_EQ(captured(false, 0),
            "Starting cleanse process...\nProcessing message 1 of 2\nProcessing message 2 of 2\nMessages found: 1\n"
            "Done Processing: 2 Messages Processed\n");
}

TEST(TerminalProgress, OneLineRedrawnOnATerminal) {
  const std::string out = captured(true, 0);
  // "\r\033[K" returns the cursor to the start of the line and erases it, so the text after the
  // last one is the final state of the line.
  const std::string last = out.substr(out.rfind("\r\033[K") + 4);
  EXPECT_EQ(last, "[########################] Done Processing: 2 Messages Processed  Messages found: 1\n");
  // After message 1 of 2 the 24-character bar is half full: 12 '#' and 12 '-'.
  EXPECT_NE(out.find("[############------------] Processing message 1 of 2"), std::string::npos);
  // Redrawing keeps everything on one line; only finish() ends it with a newline.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  // Cut to the terminal's width, so the line never wraps.
  const std::string narrow = captured(true, 20);
  // At 20 columns the final line is cut to 19 characters, the bracket and 18 '#', before the
  // newline.
  EXPECT_EQ(narrow.substr(narrow.rfind("\r\033[K") + 4), "[##################\n");
}

}  // namespace
}  // namespace ostrella::mailapp
