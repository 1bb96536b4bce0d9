#pragma once

// The top-frame guard as a content rule list, the JSON form in which a web
// engine checks URLs by itself, in its content process, before a request
// leaves. It blocks every document load of the top frame except those a
// TopFrameScope admits. Kept apart from the window layer so that the rules can
// be checked without an engine.

#include <string>

#include "framework/backend.h"

namespace tavro::fw {

// The whole rule list: block every top-frame document, then let through, by
// "ignore-previous-rules", the scope's schemes and its hosts.
std::string top_frame_rules(const TopFrameScope& scope);

}  // namespace tavro::fw
