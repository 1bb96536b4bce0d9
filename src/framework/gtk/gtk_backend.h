#pragma once

#include <memory>

#include "core/result.h"
#include "framework/backend.h"

namespace tavro::fw::gtk {

// The window layer on GTK 3 and WebKitGTK 4.1. Fails when no display can be
// opened.
Result<std::unique_ptr<Backend>> make_backend();

}  // namespace tavro::fw::gtk
