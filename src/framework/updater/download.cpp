#include "framework/updater/download.h"

#include <algorithm>
#include <span>

#include "framework/updater/http.h"
#include "framework/updater/minisign.h"
#include "platform/memory.h"

namespace tavro::fw::update {

namespace {

// An announced size is only a hint for the first allocation; a server's
// word alone must not reserve more than this.
constexpr std::uint64_t kMaxReserve = 256ULL * 1024 * 1024;

}  // namespace

Result<std::vector<std::uint8_t>> download_verified(const Offer& offer, std::string_view pubkey,
                                                    const RequestOptions& request,
                                                    const DownloadEvents& events) {
  http::Headers headers = request.headers;
  if (!http::has_header(headers, "Accept")) {
    headers.emplace_back("Accept", "application/octet-stream");
  }

  // The check starts before the body so that it can hash the pieces as they
  // arrive. A key or signature that cannot be read is still only reported
  // once the body has ended, after the same events as any other download.
  auto signature = SignatureCheck::start(pubkey, offer.entry.signature);

  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> expected;
  std::optional<long> refused;
  http::Handlers handlers;
  handlers.head = [&](const http::Head& head) {
    if (head.status < 200 || head.status > 299) {
      refused = head.status;
      return false;
    }
    if (auto length = head.header("Content-Length")) {
      expected = http::parse_content_length(*length);
    }
    if (expected) {
      bytes.reserve(static_cast<std::size_t>(std::min(*expected, kMaxReserve)));
      platform::prefer_large_pages(bytes.data(), bytes.capacity());
    }
    return true;
  };
  handlers.piece = [&](std::span<const std::uint8_t> piece) {
    if (events.piece) events.piece(expected, piece.size());
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    if (signature) signature->update(piece);
    return true;
  };

  auto head = http::get(offer.entry.url, headers, request, handlers);
  if (!head) return std::move(head).take_error();
  if (refused) {
    return fail("`Download request failed with status: " + std::to_string(*refused) + " " +
                std::string(http::reason_phrase(*refused)) + "`");
  }
  if (events.finished) events.finished();

  if (!signature) return std::move(signature).take_error();
  if (auto verified = signature->finish(bytes); !verified) {
    return std::move(verified).take_error();
  }
  return bytes;
}

}  // namespace tavro::fw::update
