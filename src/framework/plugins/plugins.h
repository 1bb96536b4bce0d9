#pragma once

// The framework's optional plug-ins. An application registers the ones it
// wants, in the order it wants them.

#include <memory>

#include "framework/plugin.h"
#include "framework/plugins/updater_config.h"
#include "framework/updater/steps.h"

namespace tavro::fw::plugins {

// Opens URLs with the desktop's default handler, within the grants' URL scope.
std::unique_ptr<Plugin> opener();
// Ends or restarts the process on request of a page.
std::unique_ptr<Plugin> process();
// Native message dialogs.
std::unique_ptr<Plugin> dialog();
// Self-update from a signed update manifest; reads the "updater" settings.
// Its page commands ("check", "download", "install", "download_and_install")
// run the service's steps, which tests may replace.
std::unique_ptr<Plugin> updater();
std::unique_ptr<Plugin> updater(update::Steps steps);
// The settings the "updater" plug-in of `app` read, or null when the
// application has no such plug-in.
const UpdaterConfig* updater_settings(const AppHandle& app);
// How that plug-in's install step runs (package name, Windows install mode
// and arguments), or null.
const update::InstallOptions* updater_install_options(const AppHandle& app);

}  // namespace tavro::fw::plugins
