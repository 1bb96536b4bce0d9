#pragma once

// The framework's own services that live in files of their own; builtins.cpp
// registers them with the rest.

#include <memory>

#include "framework/plugin.h"

namespace tavro::fw::services {

// "path": the application's and the user's folders, and path texts taken
// apart and put together by the platform's rules, without reading the disk.
std::unique_ptr<Plugin> path();
// "image": pictures that pages hand over as RGBA, PNG or JPEG, kept for the
// page as resources (tray and menu icons take them by number).
std::unique_ptr<Plugin> image();
// "menu": menus that pages build, as the window's menu bar or popped up over
// it; a click on an item reaches the window's pages as "menu-item-clicked".
std::unique_ptr<Plugin> menu();
// "tray": icons in the desktop's tray with a title, tooltip and menu; a click
// reaches the pages as "tray-icon-clicked".
std::unique_ptr<Plugin> tray();

}  // namespace tavro::fw::services
