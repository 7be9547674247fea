// The stand-in mail program's control interface: one command per line on
// standard input, its answer on standard output, ending with a line "ok" or
// "error: <reason>". Every command runs the program's messages to the end
// (keystrokes, hooks and the dialogs they open) before it answers, so the
// next command sees the result. docs/express_sim.md lists the commands.
#pragma once

#include <string>
#include <string_view>

#include "sim/express/express_store.h"
#include "sim/express/express_windows.h"

namespace ostrella::sim {

class ExpressConsole {
 public:
  ExpressConsole(ExpressStore& store, ExpressWindows& windows, std::string identity);

  // Runs one command line and returns its whole answer.
  std::string run(std::string_view line);
  // Takes bytes as they arrive on the program's input: runs each complete
  // line (a CR before its LF is dropped) and returns the answers, in order.
  // Lines after "quit" are not run.
  std::string feed(std::string_view bytes);

  // True once "quit" ran.
  bool quitRequested() const { return quit_; }

 private:
  ExpressStore& store_;
  ExpressWindows& windows_;
  std::string identity_;
  bool quit_ = false;
  std::string pending_;  // the start of a line not yet complete
};

// The window tree of this process as text: one window a line, indented by
// depth, with its handle, class, title and state (owned windows under their
// owner, marked "owned").
std::string dumpWindows();

}  // namespace ostrella::sim
