// The PNG and JPEG decoders on Windows: the system's Windows Imaging
// Component (WIC), to the contract of the libpng and libjpeg ones.
//
// The size a file declares is read here from its own header before WIC sees
// the file: a WIC decoder may decode the whole picture as it opens the file
// (Wine's reads all of the picture's data there), so asking it for the size
// would already be too late.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/windows/windows_headers.h"
// The imaging component's header needs Windows' own set up first.
#include <wincodec.h>

#include "framework/image.h"
#include "framework/image_codecs.h"
#include "platform/windows/text.h"

namespace tavro::fw {

namespace {

std::uint32_t be32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         at[3];
}
std::uint32_t be16(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 8 | at[1];
}

struct Declared {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// IHDR is a PNG's first chunk: its length (13), its type, then the width
// and the height.
std::optional<Declared> png_size(std::span<const std::uint8_t> file) {
  if (file.size() < 24 || std::memcmp(file.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return Declared{be32(file.data() + 16), be32(file.data() + 20)};
}

struct JpegHeader {
  std::optional<Declared> size;  // from the first frame header
  int scans = 0;
};

bool is_frame_header(std::uint8_t marker) {
  // SOF0 to SOF15, but not DHT (C4), JPG (C8) or DAC (CC).
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Walks the file's markers: the frame's size, and how many scans it holds.
// A file that ends early is left for the decoder to refuse.
JpegHeader read_jpeg_header(std::span<const std::uint8_t> file) {
  JpegHeader header;
  std::size_t at = 2;
  while (at + 4 <= file.size()) {
    if (file[at] != 0xff) break;
    const std::uint8_t marker = file[at + 1];
    if (marker == 0xff) {  // fill bytes
      ++at;
      continue;
    }
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (marker == 0xd9) break;
    const std::size_t length = be16(&file[at + 2]);
    if (length < 2 || at + 2 + length > file.size()) break;
    if (is_frame_header(marker) && !header.size && length >= 7) {
      header.size = Declared{be16(&file[at + 7]), be16(&file[at + 5])};
    }
    at += 2 + length;
    if (marker != 0xda) continue;
    if (++header.scans > kMaxJpegScans) return header;
    // The scan's data, up to the next marker: a 0xff in it is followed by
    // a 0 or a restart marker.
    const auto ends_scan = [&](std::size_t i) {
      const std::uint8_t next = file[i + 1];
      return file[i] == 0xff && next != 0 && !(next >= 0xd0 && next <= 0xd7);
    };
    while (at + 1 < file.size() && !ends_scan(at)) ++at;
  }
  return header;
}

std::string why(HRESULT status) {
  // WIC's own errors have no text in the system's message tables.
  constexpr int kWicFacility = 0x898;  // FACILITY_WINCODEC_ERR
  if (HRESULT_FACILITY(status) == kWicFacility) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return std::string("WIC error ") + code;
  }
  const unsigned long code = HRESULT_FACILITY(status) == FACILITY_WIN32
                                 ? static_cast<unsigned long>(HRESULT_CODE(status))
                                 : static_cast<unsigned long>(status);
  return platform::windows::os_error_text(code);
}

// An owned reference to a WIC object.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (ptr_) ptr_->Release();
  }
  T* operator->() const { return ptr_; }
  T* get() const { return ptr_; }
  T** put() { return &ptr_; }

 private:
  T* ptr_ = nullptr;
};

// COM on this thread for the decoder's time: the framework decodes on its
// pool's threads, which have none of their own. A thread that already has
// an apartment keeps it.
class ComForThisThread {
 public:
  ComForThisThread() : status_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComForThisThread() {
    if (SUCCEEDED(status_)) CoUninitialize();
  }
  ComForThisThread(const ComForThisThread&) = delete;
  ComForThisThread& operator=(const ComForThisThread&) = delete;

 private:
  HRESULT status_;
};

Result<Image> decode_with_wic(std::span<const std::uint8_t> file, const GUID& container,
                              const std::string& kind, Declared declared,
                              const ImageLimits& limits) {
  const std::string unreadable = "the " + kind + " image cannot be read: ";
  ComForThisThread com;
  Com<IWICImagingFactory> factory;
  HRESULT status =
      CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put()));
  if (FAILED(status)) return fail("the system's image decoders cannot be used: " + why(status));
  Com<IWICStream> stream;
  status = factory->CreateStream(stream.put());
  if (SUCCEEDED(status)) {
    status = stream->InitializeFromMemory(const_cast<BYTE*>(file.data()),
                                          static_cast<DWORD>(file.size()));
  }
  // The decoder of this one format, never whichever codec installed on the
  // machine claims the file.
  Com<IWICBitmapDecoder> decoder;
  if (SUCCEEDED(status)) status = factory->CreateDecoder(container, nullptr, decoder.put());
  if (SUCCEEDED(status)) {
    status = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  }
  Com<IWICBitmapFrameDecode> frame;
  if (SUCCEEDED(status)) status = decoder->GetFrame(0, frame.put());
  UINT width = 0, height = 0;
  if (SUCCEEDED(status)) status = frame->GetSize(&width, &height);
  if (FAILED(status)) return fail(unreadable + why(status));
  // The header read above was the file's; a decoder that sees another size
  // is reading another picture than the one checked.
  if (beyond_limits(width, height, limits)) return fail(image_too_large(width, height, limits));
  if (width == 0 || height == 0 || width != declared.width || height != declared.height) {
    return fail(unreadable + "the size in its header is not the size of its picture");
  }
  // Straight (not premultiplied) alpha, as the other decoders give it;
  // BGRA is the order every WIC converter writes.
  Com<IWICFormatConverter> converter;
  status = factory->CreateFormatConverter(converter.put());
  if (SUCCEEDED(status)) {
    status =
        converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom);
  }
  Image image{width, height, {}};
  const UINT stride = width * 4;
  image.rgba.resize(std::size_t{stride} * height);
  if (SUCCEEDED(status)) {
    status = converter->CopyPixels(nullptr, stride, static_cast<UINT>(image.rgba.size()),
                                   image.rgba.data());
  }
  if (FAILED(status)) return fail(unreadable + why(status));
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    std::swap(image.rgba[i], image.rgba[i + 2]);
  }
  return image;
}

}  // namespace

bool decodes_image_files() {
  return true;
}

Result<Image> decode_image(std::span<const std::uint8_t> file, const ImageLimits& limits) {
  // A memory stream takes at most 4 GiB, far beyond any picture the limits
  // let through.
  if (file.size() > 0xffffffffu) return fail("the image file is too large to be read");
  const ImageFormat format = image_format(file);
  if (format == ImageFormat::Png) {
    auto size = png_size(file);
    if (!size) return fail("the PNG image cannot be read: it does not begin with its header");
    if (beyond_limits(size->width, size->height, limits)) {
      return fail(image_too_large(size->width, size->height, limits));
    }
    return decode_with_wic(file, GUID_ContainerFormatPng, "PNG", *size, limits);
  }
  if (format == ImageFormat::Jpeg) {
    const JpegHeader header = read_jpeg_header(file);
    if (header.scans > kMaxJpegScans) {
      return fail("the JPEG image cannot be read: more than " + std::to_string(kMaxJpegScans) +
                  " scans");
    }
    // Without its size nothing of it goes to the decoder.
    if (!header.size) {
      return fail("the JPEG image cannot be read: its frame header is missing or cut short");
    }
    if (beyond_limits(header.size->width, header.size->height, limits)) {
      return fail(image_too_large(header.size->width, header.size->height, limits));
    }
    return decode_with_wic(file, GUID_ContainerFormatJpeg, "JPEG", *header.size, limits);
  }
  return fail("the image is neither PNG nor JPEG");
}

}  // namespace tavro::fw
