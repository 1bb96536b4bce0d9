#pragma once

// Images that pages hand the framework (icons for the tray and for menus):
// RGBA pixels, and the PNG and JPEG decoders that make them, with limits
// that a small file declaring a huge picture cannot pass.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavro::fw {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

struct ImageLimits {
  // Neither side may be longer, and the picture may hold no more pixels.
  std::uint32_t max_side = 16384;
  std::uint64_t max_pixels = 32ull * 1024 * 1024;
};

// The image from RGBA bytes the caller gives: exactly width * height * 4.
Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height, const ImageLimits& limits = {});

// Decodes a PNG or JPEG file held in memory. The size the file declares is
// checked against `limits` before any pixel is decoded.
Result<Image> decode_image(std::span<const std::uint8_t> file, const ImageLimits& limits = {});

// Whether this build decodes image files.
bool decodes_image_files();

// The failure text of a picture larger than `limits`.
std::string image_too_large(std::uint64_t width, std::uint64_t height, const ImageLimits& limits);

}  // namespace tavro::fw
