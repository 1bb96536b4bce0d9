#pragma once

// Which origin a page call comes from, as the access check judges it. Every
// window layer names the calling frame's document from the engine's own
// record of it (never from anything the page says) and turns it into a
// PageOrigin here, so that both judge a caller the same way.

#include <string>
#include <string_view>

#include "framework/bridge/acl.h"

namespace tavro::fw {

// The origin of the pages the framework serves from the embedded assets.
std::string private_origin(std::string_view private_scheme);

// A caller known by its document's serialised origin ("https://app.example",
// "tavro://localhost", "null"): local exactly when it is the private origin.
PageOrigin page_origin(const std::string& origin, std::string_view private_scheme);

// A caller known by its document's address, as an engine that reports the
// sending document's URI gives it: the origin of that URI, or "null" for a
// document without one of its own (about:, data:, blob: of an opaque
// origin, file:), which no grant names.
PageOrigin page_origin_of_document(std::string_view document_uri, std::string_view private_scheme);

}  // namespace tavro::fw
