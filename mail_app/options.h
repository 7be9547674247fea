// The command line of OstrellaMail.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace ostrella::mailapp {

struct Options {
  enum class Mode { kWindow, kHeadless, kCleanse, kHelp };
  Mode mode = Mode::kWindow;
  std::string folder;       // --cleanse FOLDER
  bool onlyUnread = false;  // --unread
  // Arguments this program does not know: the window hands them to Qt,
  // which takes its own (-platform, -style, ...); elsewhere they are errors.
  std::vector<std::string> rest;
};

// Parses argv[1..]; fails with a message for a known option used wrongly
// (--cleanse without a folder, --unread without --cleanse, two modes), and
// for unknown arguments outside the window mode.
Result<Options> parseOptions(const std::vector<std::string>& args);

// The text --help prints.
std::string usage();

}  // namespace ostrella::mailapp
