// The cleanse's processing window on a terminal: an automation object with
// the members the cleanse writes (lblProcessingStatus, lblMessagesFound,
// prgBar with Max and Value, cmdClose, Refresh). On a terminal it draws one
// line with a progress bar, redrawn in place; elsewhere (a pipe, a log) it
// writes each new text as a line of its own.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/automation.h"

namespace ostrella::mailapp {

class TerminalProgress : public automation::Object,
                         public std::enable_shared_from_this<TerminalProgress> {
 public:
  // Writes to `out`; `redraw` draws the one line with a bar (a terminal),
  // otherwise texts go out line by line. `columns`: the line's width when
  // drawing (0: no limit).
  TerminalProgress(std::FILE* out, bool redraw, int columns = 0);
  // A window for standard error, redrawn when it is a terminal.
  static std::shared_ptr<TerminalProgress> forStandardError();

  Result<automation::Variant> invoke(std::string_view member, std::vector<automation::Variant>& args) override;

  // Ends the drawn line (a line feed after the last drawing).
  void finish();
  // The texts shown now, for tests: "status", "found", "max", "value", "close".
  std::string shown(const std::string& what) const;

  // Called by the controls (below) with the lock not held.
  void set(const std::string& control, const std::string& member, const automation::Variant& value);
  automation::Variant get(const std::string& control, const std::string& member) const;

 private:
  void drawLocked();
  std::string lineLocked() const;

  std::FILE* out_;
  bool redraw_;
  int columns_;
  mutable std::mutex mu_;
  std::map<std::string, automation::Variant> values_;  // "control.member" in lower case
  std::map<std::string, automation::ObjectRef> controls_;
  bool drawn_ = false;
};

}  // namespace ostrella::mailapp
