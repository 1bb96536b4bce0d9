#pragma once

// The read-only application context: built once during start-up, before the
// event loop runs, and shared without locks afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/semver.h"
#include "framework/bridge/acl.h"

namespace tavro::fw {

// The version of this framework layer, as the page API reports it.
inline constexpr const char* kFrameworkVersion = "0.1.2";

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string version;  // the package version as text
  std::string identifier;
  std::string bundle_type;  // the installer package kind this build ships as
  PackageInfo package;
  std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  std::vector<std::string_view> page_scripts;         // in injection order
  // Embedded assets by key ("/index.html"), Brotli-compressed.
  std::map<std::string, std::string_view, std::less<>> assets;
  GrantTable grants;
  Json plugin_settings = Json::object();  // keyed by plug-in name
  // The scheme the embedded assets are served from; pages from it are local.
  std::string private_scheme = "tavro";
  // Origins that the embedded pages lead to: the engine is told to connect
  // to them (name, TCP, TLS) as soon as such a page starts to load, while
  // the page's own work goes on.
  std::vector<std::string> preconnect;
};

// The decompressed asset for `key` (with or without a leading "/"), or nothing.
std::optional<std::string> load_asset(const Context& context, std::string_view key);
// The content type a response for `key` carries.
std::string_view content_type_for(std::string_view key);

}  // namespace tavro::fw
