/*
 * Tells PNG and JPEG files apart by their leading bytes, checks sizes against the limits and turns
 * caller-supplied RGBA into an Image. The limit check and its failure text stand apart so that
 * decoders can refuse a declared size before allocating pixels.
 */
#include "framework/image.h"

#include <cstring>

#include "framework/image_codecs.h"

namespace tavro::fw {

ImageFormat image_format(std::span<const std::uint8_t> file) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static constexpr std::uint8_t kJpeg[] = {0xff, 0xd8, 0xff};
  const auto starts = [&](std::span<const std::uint8_t> magic) {
    // The length is compared first, so an empty or cut-short file is not read past its end and
    // ends up as Other.
    return file.size() >= magic.size() && std::memcmp(file.data(), magic.data(), magic.size()) == 0;
  };
  if (starts(kPng)) return ImageFormat::Png;
  if (starts(kJpeg)) return ImageFormat::Jpeg;
  return ImageFormat::Other;
}

bool beyond_limits(std::uint64_t width, std::uint64_t height, const ImageLimits& limits) {
  // Both sides are bounded by a 32-bit max_side before they are multiplied, so the product cannot
  // wrap. With the default limits 16384 x 16384 passes the side tests but fails on its 268435456
  // pixels.
  return width > limits.max_side || height > limits.max_side || width * height > limits.max_pixels;
}

std::string image_too_large(std::uint64_t width, std::uint64_t height, const ImageLimits& limits) {
  return "the image is too large: " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, at most " + std::to_string(limits.max_side) + " on a side and " +
         std::to_string(limits.max_pixels / (1024 * 1024)) + " megapixels are taken";
}

Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height, const ImageLimits& limits) {
  if (width == 0 || height == 0) return fail("an image needs a width and a height above zero");
  if (beyond_limits(width, height, limits)) return fail(image_too_large(width, height, limits));
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (rgba.size() != expected) {
    return fail("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels takes " + std::to_string(expected) + " bytes of RGBA, not " +
                std::to_string(rgba.size()));
  }
  return Image{width, height, std::move(rgba)};
}

}  // namespace tavro::fw
