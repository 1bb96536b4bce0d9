#pragma once

// Bringing a window to the user: what a later start's hand-over and the
// shell's focus ask for.

#include <windows.h>

namespace tavro::fw::webview2 {

// Restores `window` when it is minimised and puts it in the foreground.
// The system lets a process take the foreground only when the one that has
// it allows it; a later start does so (AllowSetForegroundWindow) before it
// asks, otherwise the window only flashes in the taskbar.
void bring_to_front(HWND window);

}  // namespace tavro::fw::webview2
