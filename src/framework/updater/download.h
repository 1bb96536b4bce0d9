#pragma once

// The download of an offered update: streamed into memory, its signature
// checked while it arrives, never written to disk before it verified.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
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

// What a download accepts; the build's settings unless a test says
// otherwise.
struct DownloadPolicy {
  // The most bytes a download may have. A larger announced length fails at
  // once, a body that grows past it as soon as it does.
  std::uint64_t max_bytes = build::kUpdateMaxDownloadBytes;
  // Signatures whose trusted comment is not in the release form (see
  // release_comment() in minisign.h) are refused.
  bool require_release_comment = build::kRequireReleaseComment;
};

// Downloads the offer's "url" and checks it against the offer's signature
// with `pubkey` (base64 of the public-key file), and the signature's trusted
// comment against the offer's version and platform. The URL must be https
// unless the request allows insecure transport. Returns the verified bytes.
Result<std::vector<std::uint8_t>> download_verified(const Offer& offer, std::string_view pubkey,
                                                    const RequestOptions& request,
                                                    const DownloadEvents& events,
                                                    const DownloadPolicy& policy = {});

// The failure text of a download larger than `max_bytes`.
std::string download_too_large(std::uint64_t max_bytes);

}  // namespace tavro::fw::update
