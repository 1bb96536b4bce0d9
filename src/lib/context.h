#pragma once

#include <memory>

#include "core/result.h"
#include "framework/context.h"
#include "lib/config.h"

namespace tavro {

// Builds the read-only application context from the built-in settings, the
// embedded assets and the grants. Fails when a built-in value does not parse.
Result<std::shared_ptr<const fw::Context>> build_context(
    const config::Settings& settings = config::Settings::built_in());

}  // namespace tavro
