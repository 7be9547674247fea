// OstrellaMail's options.
#include "mail_app/options.h"

namespace ostrella::mailapp {

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool modeGiven = false;
  // Giving the same mode twice is accepted; a different mode after one already set is an error.
  auto setMode = [&](Options::Mode mode, const std::string& name) -> Status {
    if (modeGiven && o.mode != mode) return makeError(Error::Code::kInvalidArgument, name + " cannot be combined with another mode");
    modeGiven = true;
    o.mode = mode;
    return {};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // --help wins at once: any arguments after it are not parsed, so "--headless --help" yields
    // help.
    if (a == "--help" || a == "-h") {
      o.mode = Options::Mode::kHelp;
      return o;
    }
    if (a == "--headless") {
      if (auto st = setMode(Options::Mode::kHeadless, a); !st) return st.error();
    } else if (a == "--cleanse" || a.starts_with("--cleanse=")) {
      if (auto st = setMode(Options::Mode::kCleanse, "--cleanse"); !st) return st.error();
      // "--cleanse" is 9 characters, so a longer argument is the "--cleanse=" form and the folder
      // starts at index 10: "--cleanse=Archive/2026" gives "Archive/2026".
      if (a.size() > 9) {
        o.folder = a.substr(10);
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the folder, whatever it is, and skipped by the loop.
        o.folder = args[++i];
      }
      // Covers both "--cleanse=" with nothing after it and "--cleanse" as the last argument.
      if (o.folder.empty()) return makeError(Error::Code::kInvalidArgument, "--cleanse needs the name of a folder");
    } else if (a == "--unread") {
      o.onlyUnread = true;
    } else {
      o.rest.push_back(a);
    }
  }
  // Checked after the loop, so "--unread" may come before or after "--cleanse".
  if (o.onlyUnread && o.mode != Options::Mode::kCleanse)
    return makeError(Error::Code::kInvalidArgument, "--unread goes with --cleanse");
  // Unknown arguments are kept only for the window, which hands them to Qt.
  if (o.mode != Options::Mode::kWindow && !o.rest.empty())
    return makeError(Error::Code::kInvalidArgument, "unknown argument: " + o.rest.front());
  return o;
}

std::string usage() {
  return "Usage: OstrellaMail [--headless | --cleanse FOLDER [--unread] | --help]\n"
         "\n"
         "The mail program over your Maildir ($OSTRELLA_MAILDIR, default ~/Maildir),\n"
         "with the Ostrella add-in checking new mail.\n"
         "\n"
         "  (no option)        open the mail window\n"
         "  --headless         no window: check new mail until stopped (SIGTERM, Ctrl+C)\n"
         "  --cleanse FOLDER   check every message of FOLDER once, moving spam to the\n"
         "                     spam folder, and exit; FOLDER as the store names it:\n"
         "                     \"Inbox\", \"Archive\", \"Archive/2026\"\n"
         "  --unread           with --cleanse: unread messages only\n"
         "  --help             this text\n";
}

}  // namespace ostrella::mailapp
