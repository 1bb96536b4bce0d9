#pragma once

// The download of an offered update: streamed into memory, its signature
// checked while it arrives, never written to disk before it verified.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/updater/check.h"

namespace tavro::fw::update {

struct DownloadEvents {
  // One call per piece as it arrives; `content_length` is the announced
  // size (the strict reading of Content-Length), if any.
  std::function<void(std::optional<std::uint64_t> content_length, std::size_t piece)> piece;
  // The body has ended; called before the signature is checked.
  std::function<void()> finished;
};

// Downloads the offer's "url" and checks it against the offer's signature
// with `pubkey` (base64 of the public-key file). Returns the verified bytes.
Result<std::vector<std::uint8_t>> download_verified(const Offer& offer, std::string_view pubkey,
                                                    const RequestOptions& request,
                                                    const DownloadEvents& events);

}  // namespace tavro::fw::update
