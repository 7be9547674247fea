// Window subclassing for several clients: `GSubclass` replaces a window's
// procedure with one dispatcher and hands the messages a client asked for to
// that client's `ISubclass`, before, after or instead of the window's
// previous procedure.
//
// All state lives in window properties of the subclassed window, so any
// GSubclass object (and any module of the process) sees the same
// subclassing. With the window handle in decimal as H:
//   H               the previous window procedure
//   H + "C"         the number of attachments (client and message pairs)
//   H + "#" + m + "C"       the number of clients of message m
//   H + "#" + m + "#" + n   the n-th client of message m (n from 1)
// Call these functions on the thread that owns the window, as for any
// window function.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/window_system.h"

namespace ostrella::win {

// What the dispatcher does with the window's previous procedure for a
// client's message.
enum EMsgResponse : int {
  emrConsume = 0,      // not called: the client's answer is final
  emrPostProcess = 1,  // called after the client's WindowProc
  emrPreprocess = 2,   // called before the client's WindowProc
};

// A client of GSubclass: receives the messages it attached for.
// Attention: a client must be detached (or its window destroyed) before the
// client object goes away; the window holds a plain pointer to it.
class ISubclass {
 public:
  virtual ~ISubclass() = default;
  // Returns the answer to the message (the window procedure's result).
  virtual LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  // Returns how the previous procedure takes part; asked for every message,
  // just before WindowProc (GSubclass::CurrentMessage() tells which).
  virtual EMsgResponse MsgResponse() const = 0;
};

// The base added to the numbers of errors raised by objects.
inline constexpr std::int32_t vbObjectError = -2147221504;  // 0x80040000

// A failed attachment, in the form error numbers of objects take: `number`
// is vbObjectError plus one of the codes below.
struct SubclassError {
  static constexpr std::int32_t kCantSubclass = 13081;
  static constexpr std::int32_t kAlreadyHandled = 13082;
  static constexpr std::int32_t kInvalidWindow = 13083;
  static constexpr std::int32_t kExternalWindow = 13084;

  std::int32_t number = 0;
  std::string description;  // e.g. "Invalid window"
  std::string source;       // the program's executable name + ".WindowProc"

  // Returns the number without the object-error base (13081..13084).
  std::int32_t code() const { return number - vbObjectError; }
};

// Success, or the error of a failed attachment.
class [[nodiscard]] SubclassStatus {
 public:
  SubclassStatus() = default;
  SubclassStatus(SubclassError error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const SubclassError& error() const { return error_; }

 private:
  SubclassError error_;
  bool ok_ = true;
};

// The subclassing dispatcher. The object holds no state of its own (see the
// banner), so several objects may attach to the same window.
class GSubclass {
 public:
  // Makes `client` receive `msg` sent to `hwnd`, subclassing the window on
  // its first attachment. Fails with 13083 for no window or a destroyed
  // one, 13084 for a window of another process, 13081 when the window
  // system refuses the new procedure and 13082 when `client` is already
  // attached for `msg` on `hwnd`; a failed call changes nothing.
  SubclassStatus AttachMessage(ISubclass* client, HWND hwnd, UINT msg);

  // Stops `client` receiving `msg` on `hwnd`; after the window's last
  // attachment goes, its previous procedure is put back and the properties
  // removed. Returns false, changing nothing, when `client` was not attached
  // for it (or the window is gone). Safe to call from within a dispatch,
  // also for the client being dispatched to.
  // Attention: when another subclasser replaced the procedure after us, the
  // dispatcher stays in its chain and only passes messages on, until that
  // subclasser puts the dispatcher back; restoring over it would cut it out.
  bool DetachMessage(ISubclass* client, HWND hwnd, UINT msg);

  // Returns the message being dispatched on this thread now (the innermost,
  // when dispatches nest); WM_NULL outside a dispatch.
  static UINT CurrentMessage();

  // Passes the message to the window's previous procedure (its own
  // procedure when it is not subclassed) and returns that answer.
  static LRESULT CallOldWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
};

namespace internal {
// How GSubclass installs its dispatcher (SetWindowLongPtr by default).
using SetWindowLongPtrFn = LONG_PTR (*)(HWND, int, LONG_PTR);
// Replaces that function, so a test can have the window system refuse the
// new procedure; nullptr restores SetWindowLongPtr. Returns the previous one.
SetWindowLongPtrFn useSubclassInstaller(SetWindowLongPtrFn fn);
}  // namespace internal

}  // namespace ostrella::win
