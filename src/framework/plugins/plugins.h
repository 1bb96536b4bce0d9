#pragma once

// The framework's optional plug-ins. An application registers the ones it
// wants, in the order it wants them.

#include <memory>

#include "framework/plugin.h"
#include "framework/plugins/updater_config.h"

namespace tavro::fw::plugins {

// Opens URLs with the desktop's default handler, within the grants' URL scope.
std::unique_ptr<Plugin> opener();
// Ends or restarts the process on request of a page.
std::unique_ptr<Plugin> process();
// Native message dialogs.
std::unique_ptr<Plugin> dialog();
// Self-update from a signed update manifest; reads the "updater" settings.
std::unique_ptr<Plugin> updater();
// The settings the "updater" plug-in of `app` read, or null when the
// application has no such plug-in.
const UpdaterConfig* updater_settings(const AppHandle& app);

}  // namespace tavro::fw::plugins
