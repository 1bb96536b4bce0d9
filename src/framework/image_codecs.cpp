// The PNG (libpng) and JPEG (libjpeg-turbo) decoders.

#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <png.h>

#include "framework/image.h"
#include "framework/image_codecs.h"

namespace tavro::fw {

namespace {

// Reading takes two steps: the first parses the header and fills in the size, the second decodes.
// The limits are checked between them, and leaving there must free the state that the first step
// allocated.
Result<Image> decode_png(std::span<const std::uint8_t> file, const ImageLimits& limits) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, file.data(), file.size())) {
    std::string why = png.message;
    png_image_free(&png);
    return fail("the PNG image cannot be read: " + why);
  }
  if (beyond_limits(png.width, png.height, limits)) {
    Image declared{png.width, png.height, {}};
    png_image_free(&png);
    return fail(image_too_large(declared.width, declared.height, limits));
  }
  // Set before PNG_IMAGE_SIZE, which derives the buffer size from it: 2 x 3 pixels give 24 bytes.
  // Palette, grey and 16-bit files are converted to this layout too.
  png.format = PNG_FORMAT_RGBA;
  Image image{png.width, png.height, {}};
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means tightly packed rows, as Image requires. This call releases libpng's
  // state itself, so the success path has no png_image_free.
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return fail("the PNG image cannot be read: " + why);
  }
  return image;
}

// libjpeg reports a fault by calling error_exit, which must not return:
// it jumps back to the decoder, which owns nothing that needs destroying in
// the frame the jump lands in.
struct JpegErrors {
  // Must stay the first member: the callbacks get a pointer to it and cast that to JpegErrors.
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char text[JMSG_LENGTH_MAX];
};

struct JpegProgress {
  jpeg_progress_mgr manager;
  j_decompress_ptr cinfo;
};

// Belongs to the caller, so what was recorded survives a jump; `ok` stays false unless decoding
// reaches its end.
struct JpegOutcome {
  bool ok = false;
  bool oversized = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string error;
};

void decode_jpeg_into(std::span<const std::uint8_t> file, const ImageLimits& limits,
                      std::vector<std::uint8_t>& pixels, JpegOutcome& outcome) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  JpegProgress progress;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = +[](j_common_ptr common) {
    auto* own = reinterpret_cast<JpegErrors*>(common->err);
    (*common->err->format_message)(common, own->text);
    std::longjmp(own->back, 1);
  };
  // Warnings (a corrupt but readable file) are not written anywhere.
  errors.manager.output_message = +[](j_common_ptr) {};
  errors.text[0] = '\0';
  // Armed before the first libjpeg call that can fail. Both jumps, 1 from error_exit and 2 from
  // the scan limit, land here with their reason already in `text`.
  if (setjmp(errors.back)) {
    outcome.error = errors.text;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  jpeg_create_decompress(&cinfo);
  progress.cinfo = &cinfo;
  // Runs repeatedly while libjpeg works, including while it absorbs a progressive file's scans
  // before the first row comes out. Scan 1000 is still accepted; scan 1001 stops the decoder.
  progress.manager.progress_monitor = +[](j_common_ptr common) {
    auto* d = reinterpret_cast<j_decompress_ptr>(common);
    if (d->input_scan_number > kMaxJpegScans) {
      std::snprintf(reinterpret_cast<JpegErrors*>(d->err)->text, JMSG_LENGTH_MAX,
                    "more than %d scans", kMaxJpegScans);
      std::longjmp(reinterpret_cast<JpegErrors*>(d->err)->back, 2);
    }
  };
  // Has to follow jpeg_create_decompress, which zeroes the struct except for its error manager.
  cinfo.progress = &progress.manager;
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  outcome.width = cinfo.image_width;
  outcome.height = cinfo.image_height;
  if (beyond_limits(cinfo.image_width, cinfo.image_height, limits)) {
    outcome.oversized = true;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  // Has to come after jpeg_read_header, which sets a default colour space, and before
  // decompression starts. JPEG has no alpha, so libjpeg-turbo fills it in as opaque.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t{cinfo.output_width} * 4;
  pixels.resize(stride * cinfo.output_height);
  // libjpeg advances output_scanline with each row it delivers, which also picks the next row's
  // place: at a width of 3, row 1 starts at byte 12.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  outcome.width = cinfo.output_width;
  outcome.height = cinfo.output_height;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  outcome.ok = true;
}

Result<Image> decode_jpeg(std::span<const std::uint8_t> file, const ImageLimits& limits) {
  Image image;
  JpegOutcome outcome;
  decode_jpeg_into(file, limits, image.rgba, outcome);
  // Tested before `ok`, which is false for an oversized picture as well but comes with no error
  // text.
  if (outcome.oversized) return fail(image_too_large(outcome.width, outcome.height, limits));
  if (!outcome.ok) return fail("the JPEG image cannot be read: " + outcome.error);
  image.width = outcome.width;
  image.height = outcome.height;
  return image;
}

}  // namespace

bool decodes_image_files() {
  return true;
}

Result<Image> decode_image(std::span<const std::uint8_t> file, const ImageLimits& limits) {
  switch (image_format(file)) {
    case ImageFormat::Png:
      return decode_png(file, limits);
    case ImageFormat::Jpeg:
      return decode_jpeg(file, limits);
    case ImageFormat::Other:
      break;
  }
  return fail("the image is neither PNG nor JPEG");
}

}  // namespace tavro::fw
