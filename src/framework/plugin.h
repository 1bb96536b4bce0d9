#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/bridge/invoke.h"

namespace tavro::fw {

class AppHandle;

// A plug-in answers the page commands "plugin:<name>|<command>" and may read
// its member of the plug-in settings block when the application is built.
class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;

  // Called once while the application is built. `settings` is the plug-in's
  // member of the settings block, or null when there is none. A failure
  // stops the build.
  virtual Result<void> setup(const AppHandle& app, const Json& settings) {
    (void)app;
    (void)settings;
    return {};
  }

  // The commands of this plug-in, by their bare names, that take a page
  // channel (ChannelHub::open). A page may read channels only when one of
  // them admits it.
  virtual std::vector<std::string_view> channel_commands() const { return {}; }

  // Handles one call that passed the access check. Returns false for a
  // command this plug-in does not know; the framework then answers with its
  // not-found error. Otherwise the plug-in owns the answer.
  virtual bool handle(std::string_view command, Invoke& call, const AppHandle& app) = 0;
};

}  // namespace tavro::fw
