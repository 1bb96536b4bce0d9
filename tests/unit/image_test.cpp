// The image decoders: PNG and JPEG files made by libpng and libjpeg
// (tests/unit/image/) come back as the pixels they hold, and a file that
// declares a picture larger than the limits, or holds more scans than any
// encoder writes, is refused before any pixel is decoded. The same files and
// cases for every build's decoders.

#include "framework/image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavro::fw {
namespace {

// What libpng's files hold: the pixels the test computes again here.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return rgba;
}

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/tests/unit/image/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  auto file = fixture("pattern-4x4.png");
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ...
  put_be32(&file[16], width);
  put_be32(&file[20], height);
  put_be32(&file[29], crc32(&file[12], 17));
  return file;
}

std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  auto file = fixture("colour-8x8.jpg");
  for (std::size_t i = 2; i + 9 < file.size(); ++i) {
    if (file[i] == 0xff && file[i + 1] == 0xc0) {
      file[i + 5] = height >> 8, file[i + 6] = height & 0xff;
      file[i + 7] = width >> 8, file[i + 8] = width & 0xff;
      break;
    }
  }
  return file;
}

// The progressive file with its last scan given again `times` times: each
// one another pass over the whole picture.
std::vector<std::uint8_t> jpeg_with_last_scan_repeated(int times) {
  auto file = fixture("colour-16x16-progressive.jpg");
  std::size_t last = 0;
  for (std::size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xff && file[i + 1] == 0xda) last = i;
  }
  // From its marker to the end-of-image marker that closes the file.
  const std::vector<std::uint8_t> scan(file.begin() + static_cast<std::ptrdiff_t>(last),
                                       file.end() - 2);
  file.erase(file.end() - 2, file.end());
  for (int i = 0; i < times; ++i) file.insert(file.end(), scan.begin(), scan.end());
  file.push_back(0xff);
  file.push_back(0xd9);
  return file;
}

TEST(Image, PngComesBackPixelForPixel) {
  const auto rgba = pattern(5, 3);
  auto image = decode_image(fixture("pattern-5x3.png"));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 5u);
  EXPECT_EQ(image->height, 3u);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(Image, JpegComesBackOpaqueAndNearItsColour) {
  struct Case {
    const char* file;
    std::uint32_t width, height;
  };
  for (const Case& c :
       {Case{"colour-16x9.jpg", 16, 9}, Case{"colour-16x16-progressive.jpg", 16, 16}}) {
    SCOPED_TRACE(c.file);
    auto image = decode_image(fixture(c.file));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    ASSERT_EQ(image->rgba.size(), std::size_t{c.width} * c.height * 4);
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
      EXPECT_NEAR(image->rgba[i], 200, 6);
      EXPECT_NEAR(image->rgba[i + 1], 40, 6);
      EXPECT_NEAR(image->rgba[i + 2], 90, 6);
      EXPECT_EQ(image->rgba[i + 3], 255);
    }
  }
}

TEST(Image, RefusesWhatItCannotReadOrWhatIsTooLarge) {
  const std::string huge =
      "the image is too large: 60000 x 60000 pixels, at most 16384 on a side and 32 megapixels "
      "are taken";
  auto png = fixture("pattern-4x4.png");
  std::vector<std::uint8_t> cut_png(png.begin(), png.begin() + 40);
  const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  const std::uint8_t ico[] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  const std::uint8_t bmp[] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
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
       fixture("pattern-9x2.png"),
       {.max_side = 8},
       "the image is too large: 9 x 2 pixels"},
      {"more pixels than the limit",
       fixture("colour-8x8.jpg"),
       {.max_pixels = 63},
       "the image is too large: 8 x 8 pixels"},
      {"a PNG cut short", cut_png, {}, "the PNG image cannot be read: "},
      {"a JPEG cut after its signature",
       {0xff, 0xd8, 0xff, 0xe0},
       {},
       "the JPEG image cannot be read: "},
      {"a progressive JPEG of a thousand scans and more",
       jpeg_with_last_scan_repeated(1000),
       {},
       "the JPEG image cannot be read: more than 1000 scans"},
      {"a GIF", {gif, gif + sizeof gif}, {}, "the image is neither PNG nor JPEG"},
      {"an icon", {ico, ico + sizeof ico}, {}, "the image is neither PNG nor JPEG"},
      {"a bitmap", {bmp, bmp + sizeof bmp}, {}, "the image is neither PNG nor JPEG"},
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
