/*
 * Makes images for pages and hands out their size and pixels. "new", "from_bytes" and "from_path"
 * check their arguments first and pack the costly part into a function that runs on a blocking
 * task; its image goes into the resource table, and the page gets the resource number. "size" and
 * "rgba" look that number up again under the calling window and answer at once. Images are stored
 * as const, so one can be shared without being changed.
 */
#include "framework/image.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/base64.h"
#include "framework/app.h"
#include "framework/plugins/services.h"
#include "platform/fs.h"

namespace tavro::fw::services {

namespace {

// What one page keeps at most: images the size of a few photographs. The
// oldest go first when a new one would pass a limit.
constexpr std::size_t kMaxImagesPerPage = 64;
// Counted in decoded pixels: a picture of 4000 by 3000 at four bytes a pixel takes 48,000,000
// bytes, so eleven fit within the 536,870,912 and a twelfth would pass the limit.
constexpr std::uint64_t kMaxImageBytesPerPage = 512ull * 1024 * 1024;
// The largest file from_path reads.
constexpr std::uintmax_t kMaxImageFileBytes = 64ull * 1024 * 1024;

// The limits travel with each image as it is added; its size is that of the pixels, not of the
// file it came from.
ResourceTable::Bounds image_bounds(const Image& image) {
  return {.max_count = kMaxImagesPerPage,
          .size = image.rgba.size(),
          .max_bytes = kMaxImageBytesPerPage};
}

// Bytes as a page sends them: an array of numbers 0 to 255 (what a
// Uint8Array becomes with Array.from), or base64 text.
Result<std::vector<std::uint8_t>> bytes_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return invalid_arg(call, key,
                       "command " + call.command + " missing required key " + std::string(key));
  }
  std::vector<std::uint8_t> bytes;
  // Text is always taken as base64, and text that does not decode is an argument error.
  if (it->is_string()) {
    auto decoded = base64::decode(it->get_ref<const std::string&>());
    if (!decoded) return invalid_arg(call, key, decoded.error());
    bytes.assign(decoded->begin(), decoded->end());
    return bytes;
  }
  if (!it->is_array()) return invalid_arg_type(call, key, *it, "a sequence of bytes");
  bytes.reserve(it->size());
  for (const Json& byte : *it) {
    // Negative numbers and fractions fail the unsigned test, and 256 fails the range test, so the
    // cast below cannot lose anything.
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
      return invalid_arg_type(call, key, byte, "a byte (0 to 255)");
    }
    bytes.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
  }
  return bytes;
}

Result<std::uint32_t> side_arg(const Invoke& call, std::string_view key) {
  auto value = integer_arg(call, key);
  if (!value) return std::move(value).take_error();
  // Tested before the cast, which would otherwise wrap: 4294967297 would become a side of 1. Zero
  // is refused as well.
  if (*value <= 0 || *value > UINT32_MAX) {
    return invalid_arg(call, key, "a side of " + std::to_string(*value) + " pixels");
  }
  return static_cast<std::uint32_t>(*value);
}

// Reads the file in chunks and gives up as soon as the limit would be passed, so memory use stays
// bounded even if the file grows meanwhile.
Result<std::vector<std::uint8_t>> read_image_file(const std::string& text) {
  const auto refuse = [&text](const std::string& why) {
    return fail("cannot read the image `" + text + "`: " + why);
  };
  if (text.empty() || text.find('\0') != std::string::npos) return refuse("not a path");
  const std::filesystem::path path = platform::path_from_text(text);
  std::error_code error;
  // Refuses folders, and also pipes and devices, which may have no end. The error code is set only
  // when the check itself failed, hence the two reasons.
  if (!std::filesystem::is_regular_file(path, error)) {
    return refuse(error ? error.message() : "not a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("it cannot be opened");
  std::vector<std::uint8_t> bytes;
  char chunk[64 * 1024];
  // The last, short chunk makes `read` fail but still has a count. A file of 100,000 bytes gives
  // 65,536, then 34,464, then a count of 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    if (bytes.size() + static_cast<std::size_t>(in.gcount()) > kMaxImageFileBytes) {
      return refuse("it is larger than " + std::to_string(kMaxImageFileBytes / (1024 * 1024)) +
                    " MiB");
    }
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  if (in.bad()) return refuse("reading it failed");
  return bytes;
}

class ImageService final : public Plugin {
 public:
  std::string_view name() const override { return "image"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "size" || command == "rgba") {
      auto rid = rid_arg(call, "rid");
      if (!rid) return call.reply->reject(rid.error()), true;
      auto image = app.resources().get<const Image>(call.window, *rid);
      if (!image) return call.reply->reject(image.error()), true;
      if (command == "size") {
        call.reply->resolve({{"width", (*image)->width}, {"height", (*image)->height}});
      } else {
        call.reply->resolve((*image)->rgba);
      }
      return true;
    }
    // Unknown commands leave here, before any argument is read, so the last `else` below can only
    // be "from_path".
    if (command != "new" && command != "from_bytes" && command != "from_path") return false;

    // Reading the arguments is quick; decoding a large picture is not, and
    // runs away from the main thread.
    std::function<Result<Image>()> make;
    if (command == "new") {
      auto rgba = bytes_arg(call, "rgba");
      if (!rgba) return call.reply->reject(rgba.error()), true;
      auto width = side_arg(call, "width");
      if (!width) return call.reply->reject(width.error()), true;
      auto height = side_arg(call, "height");
      if (!height) return call.reply->reject(height.error()), true;
      // Moves its pixels out when called, so this `make` is good for one call only.
      make = [rgba = std::move(*rgba), w = *width, h = *height]() mutable {
        return image_from_rgba(std::move(rgba), w, h);
      };
    } else if (command == "from_bytes") {
      auto bytes = bytes_arg(call, "bytes");
      if (!bytes) return call.reply->reject(bytes.error()), true;
      make = [bytes = std::move(*bytes)] { return decode_image(bytes); };
    } else {
      auto path = string_arg(call, "path");
      if (!path) return call.reply->reject(path.error()), true;
      make = [path = std::move(*path)]() -> Result<Image> {
        auto bytes = read_image_file(path);
        if (!bytes) return std::move(bytes).take_error();
        return decode_image(*bytes);
      };
    }
    // Page and reply are taken here, so the task uses nothing of `call`.
    const auto page = app.resources().page(call.window);
    auto reply = call.reply;
    const bool started = app.runtime().spawn_blocking([app, page, reply, make = std::move(make)] {
      auto image = make();
      if (!image) return reply->reject(image.error());
      auto kept = std::make_shared<const Image>(std::move(*image));
      // Decoding may fail or the table may refuse the image; in both cases the page gets a
      // rejection and no number.
      auto rid = app.resources().add(page, kept, image_bounds(*kept));
      if (!rid) return reply->reject(rid.error());
      reply->resolve(*rid);
    });
    // The task did not start and will not answer, so the call is answered here.
    if (!started) call.reply->reject("the shell is ending");
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> image() {
  return std::make_unique<ImageService>();
}

}  // namespace tavro::fw::services
