#pragma once

// What a page may do with a Win32 window beyond its size and place: the
// monitors it is told of, and maximizing it from a title bar of its own.

#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "framework/webview2/sdk.h"

namespace tavro::fw::webview2 {

// A monitor as the page API describes one: its device name, its size and
// place on the desktop in physical pixels, and its scale; null for none.
Json describe_monitor(HMONITOR monitor);

// The answer to the monitor queries ("current_monitor", "primary_monitor",
// "available_monitors") for `window`; nothing for any other name.
std::optional<Json> monitor_query(HWND window, std::string_view name);

// The monitor that holds the desktop's point (x, y), in physical pixels;
// null when none does.
Json monitor_at_point(double x, double y);

// Maximizes a shown window, or gives a maximized one back its size.
Result<void> toggle_maximized(HWND window);

}  // namespace tavro::fw::webview2
