#include "framework/webview2/window_controls.h"

#include <shellscalingapi.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/windows/text.h"

namespace tavro::fw::webview2 {

Json describe_monitor(HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return nullptr;
  UINT dpi_x = 96, dpi_y = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 96;
  const RECT& area = info.rcMonitor;
  const std::string name = platform::windows::to_utf8(info.szDevice);
  return Json{{"name", name.empty() ? Json(nullptr) : Json(name)},
              {"size", {{"width", area.right - area.left}, {"height", area.bottom - area.top}}},
              {"position", {{"x", area.left}, {"y", area.top}}},
              {"scaleFactor", dpi_x / 96.0}};
}

std::optional<Json> monitor_query(HWND window, std::string_view name) {
  if (name == "current_monitor") {
    return describe_monitor(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY));
  }
  if (name == "primary_monitor") {
    return describe_monitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  }
  if (name == "available_monitors") {
    std::vector<HMONITOR> monitors;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&monitors));
    Json all = Json::array();
    for (HMONITOR monitor : monitors) all.push_back(describe_monitor(monitor));
    return all;
  }
  return std::nullopt;
}

Json monitor_at_point(double x, double y) {
  // A point no coordinate of the desktop can name lies on no monitor.
  constexpr double kLow = std::numeric_limits<LONG>::min();
  constexpr double kHigh = std::numeric_limits<LONG>::max();
  if (!std::isfinite(x) || !std::isfinite(y) || x < kLow || x > kHigh || y < kLow || y > kHigh) {
    return nullptr;
  }
  const POINT point{static_cast<LONG>(std::floor(x)), static_cast<LONG>(std::floor(y))};
  return describe_monitor(MonitorFromPoint(point, MONITOR_DEFAULTTONULL));
}

Result<void> toggle_maximized(HWND window) {
  if (!window || !IsWindow(window)) return fail("the window is closed");
  // ShowWindow would show a hidden window as it maximizes it; one the user
  // cannot see has no title bar to be maximized from.
  if (!IsWindowVisible(window)) return fail("the window is hidden");
  ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
  return {};
}

}  // namespace tavro::fw::webview2
