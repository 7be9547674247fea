// The hook chain's plumbing that the window system's other files call;
// callers use the hook functions of window_system.h.
#pragma once

namespace ostrella::win::hooks {

// Loads and unloads global hooks when another process installed or removed
// one since the last look (one shared counter read when nothing changed),
// and at most once a second otherwise while hooks of other processes are
// loaded, so that a crashed installer's hook goes too. Never while a hook
// procedure runs on this thread: its library stays until it returns.
void syncIfChanged();

// A descriptor that polls readable when a hook record changes; -1 when the
// runtime folder cannot be used.
int changeFd();

// Unloads every global hook library of other processes (test reset).
void unloadAllForTests();

}  // namespace ostrella::win::hooks
