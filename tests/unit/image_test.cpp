// The image decoders: PNG and JPEG files made here with the same libraries
// come back as the pixels they hold, and a file that declares a picture
// larger than the limits is refused before any pixel is decoded.

#include "framework/image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace tavro::fw {
namespace {

std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return rgba;
}

std::vector<std::uint8_t> png_file(std::uint32_t width, std::uint32_t height,
                                   const std::vector<std::uint8_t>& rgba) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> file(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, file.data(), &size, 0, rgba.data(), 0, nullptr));
  file.resize(size);
  return file;
}

// One colour all over, so that the lossy round trip stays near it.
std::vector<std::uint8_t> jpeg_file(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  for (std::size_t x = 0; x < width; ++x) {
    row[x * 3] = 200, row[x * 3 + 1] = 40, row[x * 3 + 2] = 90;
  }
  while (cinfo.next_scanline < height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> file(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return file;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffff;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void put_be32(std::uint8_t* at, std::uint32_t value) {
  at[0] = value >> 24, at[1] = value >> 16, at[2] = value >> 8, at[3] = value;
}

// A real small PNG whose header claims another size (with its checksum
// made right, so that only the size is wrong).
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  auto file = png_file(4, 4, pattern(4, 4));
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ...
  put_be32(&file[16], width);
  put_be32(&file[20], height);
  put_be32(&file[29], crc32(&file[12], 17));
  return file;
}

std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  auto file = jpeg_file(8, 8);
  for (std::size_t i = 2; i + 9 < file.size(); ++i) {
    if (file[i] == 0xff && file[i + 1] == 0xc0) {
      file[i + 5] = height >> 8, file[i + 6] = height & 0xff;
      file[i + 7] = width >> 8, file[i + 8] = width & 0xff;
      break;
    }
  }
  return file;
}

TEST(Image, PngComesBackPixelForPixel) {
  const auto rgba = pattern(5, 3);
  auto image = decode_image(png_file(5, 3, rgba));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 5u);
  EXPECT_EQ(image->height, 3u);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(Image, JpegComesBackOpaqueAndNearItsColour) {
  auto image = decode_image(jpeg_file(16, 9));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(image->height, 9u);
  ASSERT_EQ(image->rgba.size(), 16u * 9 * 4);
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    EXPECT_NEAR(image->rgba[i], 200, 6);
    EXPECT_NEAR(image->rgba[i + 1], 40, 6);
    EXPECT_NEAR(image->rgba[i + 2], 90, 6);
    EXPECT_EQ(image->rgba[i + 3], 255);
  }
}

TEST(Image, RefusesWhatItCannotReadOrWhatIsTooLarge) {
  const std::string huge =
      "the image is too large: 60000 x 60000 pixels, at most 16384 on a side and 32 megapixels "
      "are taken";
  auto png = png_file(4, 4, pattern(4, 4));
  std::vector<std::uint8_t> cut_png(png.begin(), png.begin() + 40);
  const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    ImageLimits limits;
    std::string error;  // its beginning
  };
  const std::vector<Case> cases = {
      {"a PNG that claims 60000 x 60000", png_claiming(60000, 60000), {}, huge},
      {"a JPEG that claims 60000 x 60000", jpeg_claiming(60000, 60000), {}, huge},
      {"a PNG of 8000 x 8000: 64 megapixels",
       png_claiming(8000, 8000),
       {},
       "the image is too large: 8000 x 8000 pixels"},
      {"a side longer than the limit",
       png_file(9, 2, pattern(9, 2)),
       {.max_side = 8},
       "the image is too large: 9 x 2 pixels"},
      {"more pixels than the limit",
       jpeg_file(8, 8),
       {.max_pixels = 63},
       "the image is too large: 8 x 8 pixels"},
      {"a PNG cut short", cut_png, {}, "the PNG image cannot be read: "},
      {"a JPEG cut after its signature",
       {0xff, 0xd8, 0xff, 0xe0},
       {},
       "the JPEG image cannot be read: "},
      {"a GIF", {gif, gif + sizeof gif}, {}, "the image is neither PNG nor JPEG"},
      {"nothing", {}, {}, "the image is neither PNG nor JPEG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.file, c.limits);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().substr(0, c.error.size()), c.error) << image.error();
  }
}

TEST(Image, RgbaMustFillTheSizeExactly) {
  EXPECT_TRUE(image_from_rgba(pattern(2, 2), 2, 2));
  EXPECT_EQ(image_from_rgba(pattern(2, 2), 2, 3).error(),
            "an image of 2 x 3 pixels takes 24 bytes of RGBA, not 16");
  EXPECT_EQ(image_from_rgba({}, 0, 3).error(), "an image needs a width and a height above zero");
  EXPECT_EQ(image_from_rgba({}, 20000, 1).error().substr(0, 40),
            "the image is too large: 20000 x 1 pixels");
}

}  // namespace
}  // namespace tavro::fw
