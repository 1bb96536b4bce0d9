#pragma once

// The framework's own services, registered before any plug-in of the
// application: events, windows, web views, application information, paths,
// images, menus, tray and resources, and the bridge's reading of page
// channels.

#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"

namespace tavro::fw {

class AppHandle;

std::vector<std::unique_ptr<Plugin>> builtin_plugins();

// The framework's answer to a web view whose content process died.
void recover_web_process(const AppHandle& app, const std::string& label);

}  // namespace tavro::fw
