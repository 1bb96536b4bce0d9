/*
 * Turns RGBA page images into the square bitmaps and icons that Win32 draws. Both public functions
 * go through one scaler, which samples the source into a fresh 32-bit DIB, and they differ in
 * whether colours are multiplied by alpha. Each returned handle belongs to the caller.
 */
#include "framework/webview2/pixels.h"

#include <cstdint>

namespace tavro::fw::webview2 {

namespace {

// A DIB section of `side` x `side` in BGRA, filled from `image` by the
// nearest pixel; premultiplied when asked.
HBITMAP scaled_dib(const Image& image, int side, bool premultiply) {
  // The length check keeps the pixel indexing below within the image's data.
  if (side <= 0 || image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = side;
  header.bV5Height = -side;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP dib = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                 &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!dib || !bits) return dib;
  auto* out = static_cast<std::uint8_t*>(bits);
  const auto side_u = static_cast<std::uint64_t>(side);
  for (int y = 0; y < side; ++y) {
    // Rounds down, so the last row stays in range: from 16 rows to 32, y = 31 reads row 15.
    const auto from_y =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * image.height / side_u);
    for (int x = 0; x < side; ++x) {
      const auto from_x =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * image.width / side_u);
      const std::uint8_t* pixel =
          &image.rgba[(static_cast<std::size_t>(from_y) * image.width + from_x) * 4];
      std::uint8_t* to = &out[(static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
                               static_cast<std::size_t>(x)) *
                              4];
      const unsigned alpha = pixel[3];
      // At alpha 128 a premultiplied 200 becomes 200 * 128 / 255 = 100.
      const auto channel = [&](std::uint8_t value) {
        return premultiply ? static_cast<std::uint8_t>(value * alpha / 255) : value;
      };
      // Red and blue swap places to match the header's masks in little-endian memory.
      to[0] = channel(pixel[2]);
      to[1] = channel(pixel[1]);
      to[2] = channel(pixel[0]);
      to[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return dib;
}

}  // namespace

HBITMAP menu_bitmap(const Image& image, int side) {
  return scaled_dib(image, side, true);
}

// Icons take straight alpha, so the colours stay unmultiplied.
HICON icon_from_image(const Image& image, int side) {
  HBITMAP color = scaled_dib(image, side, false);
  if (!color) return nullptr;
  HBITMAP mask = CreateBitmap(side, side, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are freed here whether or not it succeeded.
  if (mask) DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

}  // namespace tavro::fw::webview2
