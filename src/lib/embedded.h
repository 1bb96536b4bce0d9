#pragma once

// What the build compiles into the program: the boot page (Brotli-compressed),
// the page scripts of the global page API (in injection order) and the pixels
// of the default window icon.

#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::embedded {

struct EmbeddedAsset {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // Brotli stream
};

std::span<const EmbeddedAsset> boot_assets();
std::span<const std::string_view> page_scripts();
std::span<const std::uint8_t, 4096> window_icon_rgba();

}  // namespace tavro::embedded
