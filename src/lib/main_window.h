#pragma once

// The main window: created hidden by the set-up step, revealed when a page
// emits "shell-ready" or, failing that, three seconds later.

#include <chrono>
#include <functional>

#include "core/result.h"
#include "framework/app.h"

namespace tavro {

inline constexpr auto kFallbackRevealDelay = std::chrono::seconds(3);

// The window as the set-up step asks for it, with the navigation, new-window
// and download hooks attached.
fw::WindowSpec main_window_spec(const fw::AppHandle& app);

// The set-up step: creates the main window, registers the reveal listener
// and starts the fallback reveal and the start-up update check. `revealed`,
// when given, is called on the main thread the first time the window is
// shown.
Result<void> setup(const fw::AppHandle& app,
                   std::function<void(const fw::AppHandle&)> revealed = {});

// Show, then focus; the outcome of either is not looked at.
void reveal(fw::Window& window);

}  // namespace tavro
