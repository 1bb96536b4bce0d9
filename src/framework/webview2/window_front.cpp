#include "framework/webview2/window_front.h"

namespace tavro::fw::webview2 {

void bring_to_front(HWND window) {
  if (!window) return;
  // A minimised window stays minimised in the foreground: the user would see
  // only its taskbar button light up.
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

}  // namespace tavro::fw::webview2
