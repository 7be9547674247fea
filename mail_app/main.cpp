// OstrellaMail: the mail program over the user's Maildir, with the Ostrella
// add-in; see mail_program.h for its ways of running and --help.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/settings.h"
#include "mail_app/mail_program.h"
#include "mail_app/options.h"

int main(int argc, char** argv) {
  using ostrella::mailapp::Options;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ostrella::mailapp::parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "OstrellaMail: %s\nTry 'OstrellaMail --help'.\n", options.error().message.c_str());
    return 2;
  }
  if (options->mode == Options::Mode::kHelp) {
    std::fputs(ostrella::mailapp::usage().c_str(), stdout);
    return 0;
  }
  // The reporting client writes to sockets a peer may have closed.
  ::signal(SIGPIPE, SIG_IGN);
  ostrella::startUp("OstrellaMail");
  switch (options->mode) {
    case Options::Mode::kHeadless: return ostrella::mailapp::runHeadless(argv[0]);
    case Options::Mode::kCleanse: return ostrella::mailapp::runCleanseCommand(*options);
    default: break;
  }
  std::vector<std::string> qtArgs{argv[0]};
  qtArgs.insert(qtArgs.end(), options->rest.begin(), options->rest.end());
  return ostrella::mailapp::runWindow(std::move(qtArgs));
}
