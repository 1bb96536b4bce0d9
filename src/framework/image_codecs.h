#pragma once

// What the PNG and JPEG decoders of both systems share (image_codecs.cpp on
// libpng and libjpeg, image_codecs_wic.cpp on the Windows Imaging
// Component): how a file says which of the two it is, and the bounds a file
// must keep before its pixels are decoded.

#include <cstdint>
#include <span>

#include "framework/image.h"

namespace tavro::fw {

enum class ImageFormat { Png, Jpeg, Other };

// The format of `file`, by the signature it begins with.
ImageFormat image_format(std::span<const std::uint8_t> file);

// Whether a picture of `width` x `height` pixels is beyond `limits`.
bool beyond_limits(std::uint64_t width, std::uint64_t height, const ImageLimits& limits);

// A progressive JPEG can hold any number of scans, each a pass over the
// whole picture: many more than any encoder writes is a file made to keep
// the decoder busy.
inline constexpr int kMaxJpegScans = 1000;

}  // namespace tavro::fw
