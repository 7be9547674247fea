// What the window system's files share among themselves; callers use
// window_system.h.
#pragma once

#include <any>
#include <memory>

#include "platform/window_system.h"

namespace ostrella::win::internal {

// Registers the common controls' classes once per process.
void ensureCommonControls();

// The state a built-in control keeps beside its window (items, buttons...),
// owned by the window system and dropped with the window.
std::any* controlData(HWND hwnd);

// The procedure registered for a class name; nullptr when unknown.
WNDPROC registeredClass(std::string_view name);

// Puts text on the clipboard as CF_TEXT (the edit control's WM_COPY).
void copyTextToClipboard(std::string_view text);

// Raises a CBT event through the hook chain of the calling thread; the
// answer of the first hook (non-zero prevents the action).
LRESULT raiseCbt(int code, WPARAM wParam, LPARAM lParam);

}  // namespace ostrella::win::internal
