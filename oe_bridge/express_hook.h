// The bridge's side inside the mail program: a CBT hook that recognises the
// mail program's windows by class and title, puts the suite's toolbar into
// its folder bar, and drives its own dialogs with keystrokes to copy each
// selected message's source to the clipboard for the worker, then to move
// the messages; and that creates the Spam folder once. All of it runs on
// the mail program's window thread, inside the hook and the subclass
// procedures; the state is per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/window_system.h"

namespace ostrella::oe {

// The toolbar's commands.
inline constexpr int kAddToBlockedCommand = 1;
inline constexpr int kAddToSafeListCommand = 2;
inline constexpr int kConfigureCommand = 3;
inline constexpr int kReportsCommand = 4;

// Forgets every window and flag of this process's hook state: copy state
// and action to -1, nothing seen yet.
void resetHookState();

// The hook procedure's work for one CBT event; passes the event on with
// the hook handle of the shared section and returns what the next hook
// answered.
win::LRESULT expressCbtHook(int code, win::WPARAM wParam, win::LPARAM lParam);

// The library leaves the process: the toolbar goes, the folder bar shows
// again and the replaced window procedures are put back.
void unloadExpressHook();

// What the hook state holds now, for tests and benchmarks.
struct HookSnapshot {
  win::HWND browser = 0, toolbar = 0, list = 0, listParent = 0, createFolderDialog = 0, hidden1 = 0, hidden2 = 0;
  int copyState = -1;
  int action = -1;
  bool mainCreatedSeen = false, mainActivatedSeen = false, firstListFocusDone = false, spamCreationPending = false,
       movePending = false, listHasSelection = false, waitingForSpamFolder = false;
  std::vector<int> selection;
  win::HCURSOR savedCursor = 0;
};
HookSnapshot hookSnapshot();

namespace internal {
// The bound on the wait for the worker's acknowledgement (10 s).
void setAcknowledgeBoundForTests(std::chrono::milliseconds bound);
}  // namespace internal

}  // namespace ostrella::oe
