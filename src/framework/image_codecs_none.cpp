// Builds without the image libraries (Windows, for now) decode no image
// files; images given as RGBA still work.

#include "framework/image.h"

namespace tavro::fw {

bool decodes_image_files() {
  return false;
}

Result<Image> decode_image(std::span<const std::uint8_t>, const ImageLimits&) {
  return fail("this build reads no PNG or JPEG images");
}

}  // namespace tavro::fw
