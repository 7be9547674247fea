// Maildir++ on disk: folder names, message file names and their flags, and
// the renames that mark and move messages. The root folder is the Inbox; a
// subfolder "A" is the directory ".A", its subfolder "B" is ".A.B". A
// message file is "<unique name>" in new/ (unseen by any reader) or
// "<unique name>:2,<flags>" in cur/, flags in ASCII order ("S" seen).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ostrella::mailstore::maildir {

namespace fs = std::filesystem;

// Where a message lives inside its folder: "new/<name>" or "cur/<name>".
struct MessageFile {
  bool inNew = false;
  std::string name;  // file name, with ":2,<flags>" in cur/
  std::string relativePath() const { return (inNew ? "new/" : "cur/") + name; }
};

// The unique part of a message file name (before ":").
std::string_view uniquePart(std::string_view fileName);
// The flags of a file name in cur/ ("" in new/ or without ":2,").
std::string_view flagsOf(std::string_view fileName);
// The file name with `flag` added or removed, flags kept in ASCII order.
std::string withFlag(std::string_view fileName, char flag, bool on);

// Whether `dir` holds a Maildir (its cur/ and new/ exist).
bool isMaildir(const fs::path& dir);
// Makes a Maildir (cur/, new/, tmp/, mode 0700) at `dir`; fails when it exists.
Status createMaildir(const fs::path& dir);

// The messages of a folder: new/ then cur/, each in name order (delivery
// order, since unique names start with the delivery time). Dot files and
// anything but regular files are left out.
std::vector<MessageFile> listMessages(const fs::path& folderDir);

// A fresh unique name: "<seconds>.M<microseconds>P<pid>Q<counter>.<host>".
std::string newUniqueName();

// Renames `from` to `to` without replacing an existing file (kBusy when
// `to` exists).
Status renameNoReplace(const fs::path& from, const fs::path& to);

// Reads a whole file.
Result<std::string> readFile(const fs::path& path);

}  // namespace ostrella::mailstore::maildir
