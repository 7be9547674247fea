// Stand-in for the system clipboard of a user session, as programs use it to
// hand each other data: open it exclusively, read or replace its formats,
// close it.
//
// It lives in the runtime folder's "clipboard" subfolder: a lock file whose
// exclusive flock is the open clipboard (the kernel drops a crashed holder's
// lock, so a crash never keeps the clipboard shut), and one file per format
// holding its bytes exactly. Each format is written to a temporary file and
// renamed over the old one, so a holder that dies while writing leaves the
// previous data whole, never half a text. The data outlives its writer, as
// the system's clipboard keeps data its owner put there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace ostrella {

// The open clipboard; closing it is destroying the object. Only the holder
// reads or writes, as only the opener of the system's clipboard may.
class Clipboard {
 public:
  // Opens the clipboard without waiting: fails with kBusy while another
  // process, or another Clipboard object of this one, holds it open, and with
  // kUnavailable when the runtime folder cannot be used.
  static Result<std::unique_ptr<Clipboard>> open();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Removes every format from the clipboard.
  Status empty();

  // Puts `bytes` on the clipboard as its text (CF_TEXT), replacing any text
  // there: 8-bit bytes kept exactly, zero bytes and line ends included; no
  // terminating zero is added.
  Status setText(std::string_view bytes);

  // The clipboard's text as it was put there; nullopt when it holds none.
  Result<std::optional<std::string>> text() const;

  // Puts `bytes` on the clipboard as its bitmap (CF_BITMAP / CF_DIB data,
  // uninterpreted), replacing any bitmap there.
  Status setBitmap(std::string_view bytes);

  // The clipboard's bitmap bytes; nullopt when it holds none.
  Result<std::optional<std::string>> bitmap() const;

 private:
  Clipboard(UniqueFd lock, std::string folder) : lock_(std::move(lock)), folder_(std::move(folder)) {}
  Status put(const char* format, std::string_view bytes);
  Result<std::optional<std::string>> get(const char* format) const;

  UniqueFd lock_;  // holds the exclusive flock while the clipboard is open
  std::string folder_;
};

}  // namespace ostrella
