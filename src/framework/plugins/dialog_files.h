#pragma once

// The dialog plug-in's file choosers ("open", "save"), apart from its
// message boxes.

#include <memory>
#include <string_view>

#include "framework/plugin.h"

namespace tavro::fw::plugins {

class FileDialogs {
 public:
  FileDialogs();
  // Handles "open" and "save"; false for any other command.
  bool handle(std::string_view command, Invoke& call, const AppHandle& app);

 private:
  // Whether a chooser is up: one at a time, for the whole application.
  std::shared_ptr<bool> open_;
};

}  // namespace tavro::fw::plugins
