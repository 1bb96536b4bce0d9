#pragma once

// The pages' RGBA images as Win32 bitmaps and icons, scaled to the square
// a menu or the notification area shows them at.

#include <windows.h>

#include "framework/image.h"

namespace tavro::fw::webview2 {

// A 32-bit top-down DIB of `image` scaled to `side` x `side`, its colours
// premultiplied by their alpha as menus draw them; null for an empty image.
HBITMAP menu_bitmap(const Image& image, int side);

// An icon of `image` scaled to `side` x `side`; null for an empty image.
HICON icon_from_image(const Image& image, int side);

}  // namespace tavro::fw::webview2
