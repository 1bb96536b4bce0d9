#pragma once

// The framework's own services that live in files of their own; builtins.cpp
// registers them with the rest.

#include <memory>

#include "framework/plugin.h"

namespace tavro::fw::services {

// "path": the application's and the user's folders, and path texts taken
// apart and put together by the platform's rules, without reading the disk.
std::unique_ptr<Plugin> path();

}  // namespace tavro::fw::services
