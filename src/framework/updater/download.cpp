#include "framework/updater/download.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "core/url.h"
#include "framework/updater/http.h"
#include "framework/updater/minisign.h"
#include "platform/memory.h"

namespace tavro::fw::update {

namespace {

// An announced size is only a hint for the first allocation; a server's
// word alone must not reserve more than this.
constexpr std::uint64_t kMaxReserve = 256ULL * 1024 * 1024;

// The hashing thread wakes when this much has arrived that it has not
// hashed yet (or when the body ends): often enough to keep pace with the
// network, seldom enough that waking it costs nothing worth measuring.
constexpr std::size_t kHashBatch = 256 * 1024;

// Keeps the body in one buffer while a second thread feeds what has arrived
// to the signature check, so that hashing overlaps receiving and copying
// instead of following them. The hashing thread reads only bytes that were
// published to it, and the buffer never moves while it may be reading: a
// piece that does not fit first waits until everything published is hashed.
class HashingBuffer {
 public:
  explicit HashingBuffer(SignatureCheck* check) : check_(check) {
    if (check_) thread_ = std::thread([this] { hash_arrivals(); });
  }

  HashingBuffer(const HashingBuffer&) = delete;
  HashingBuffer& operator=(const HashingBuffer&) = delete;

  ~HashingBuffer() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    arrived_.notify_one();
    thread_.join();
  }

  // Makes room for an announced size.
  void reserve(std::size_t size) {
    if (size <= bytes_.capacity()) return;
    wait_until_hashed();
    bytes_.reserve(size);
    platform::prefer_large_pages(bytes_.data(), bytes_.capacity());
  }

  void append(std::span<const std::uint8_t> piece) {
    if (piece.size() > bytes_.capacity() - bytes_.size()) wait_until_hashed();
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    if (!check_) return;
    bool batch = false;
    {
      std::lock_guard lock(mutex_);
      published_ = bytes_.size();
      batch = published_ - hashed_ >= kHashBatch;
    }
    if (batch) arrived_.notify_one();
  }

  // Waits until every byte is hashed and hands the body over.
  std::vector<std::uint8_t> finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      arrived_.notify_one();
      thread_.join();
    }
    return std::move(bytes_);
  }

 private:
  // Called before the buffer may move: the hashing thread must not be
  // reading from it then.
  void wait_until_hashed() {
    if (!check_) return;
    std::unique_lock lock(mutex_);
    if (hashed_ == published_) return;
    draining_ = true;
    arrived_.notify_one();
    hashed_up_.wait(lock, [&] { return hashed_ == published_; });
    draining_ = false;
  }

  void hash_arrivals() {
    std::unique_lock lock(mutex_);
    for (;;) {
      arrived_.wait(lock, [&] {
        const std::size_t pending = published_ - hashed_;
        return abandoned_ || ended_ || pending >= kHashBatch || (draining_ && pending > 0);
      });
      if (abandoned_ || hashed_ == published_) return;
      const std::uint8_t* from = bytes_.data() + hashed_;
      const std::size_t count = published_ - hashed_;
      lock.unlock();
      check_->update({from, count});
      lock.lock();
      hashed_ += count;
      if (hashed_ == published_) hashed_up_.notify_one();
    }
  }

  SignatureCheck* check_;
  std::vector<std::uint8_t> bytes_;
  std::mutex mutex_;
  std::condition_variable arrived_;    // the hashing thread waits for bytes
  std::condition_variable hashed_up_;  // the receiver waits before the buffer moves
  std::size_t published_ = 0;          // bytes the hashing thread may read
  std::size_t hashed_ = 0;
  bool draining_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
  std::thread thread_;
};

}  // namespace

std::string download_too_large(std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string limit = max_bytes % kMiB == 0 ? std::to_string(max_bytes / kMiB) + " MiB"
                                                  : std::to_string(max_bytes) + " bytes";
  return "the update is larger than " + limit + ", the most this build downloads";
}

Result<std::vector<std::uint8_t>> download_verified(const Offer& offer, std::string_view pubkey,
                                                    const RequestOptions& request,
                                                    const DownloadEvents& events,
                                                    const DownloadPolicy& policy) {
  // The endpoints are https unless the settings allow otherwise; the
  // manifest may not lower that for the download.
  if (!request.allow_insecure_transport) {
    const auto parts = url::parse(offer.entry.url);
    if (!parts || parts->scheme != "https") {
      return fail("The update's download URL must use a secure protocol like `https`: " +
                  offer.entry.url);
    }
  }
  const http::Headers defaults = {{"Accept", "application/octet-stream"}};

  // The check starts before the body so that it can hash the pieces as they
  // arrive. A key or signature that cannot be read is still only reported
  // once the body has ended, after the same events as any other download.
  auto signature = SignatureCheck::start(pubkey, offer.entry.signature);

  HashingBuffer body(signature ? &*signature : nullptr);
  std::optional<std::uint64_t> expected;
  std::optional<long> refused;
  std::uint64_t received = 0;
  bool oversized = false;
  http::Handlers handlers;
  handlers.head = [&](const http::Head& head) {
    if (head.status < 200 || head.status > 299) {
      refused = head.status;
      return false;
    }
    if (auto length = head.header("Content-Length")) {
      expected = http::parse_content_length(*length);
    }
    if (expected && *expected > policy.max_bytes) {
      oversized = true;
      return false;
    }
    if (expected) body.reserve(static_cast<std::size_t>(std::min(*expected, kMaxReserve)));
    return true;
  };
  handlers.piece = [&](std::span<const std::uint8_t> piece) {
    if (piece.size() > policy.max_bytes - received) {
      oversized = true;
      return false;
    }
    received += piece.size();
    if (events.piece) events.piece(expected, piece.size());
    body.append(piece);
    return true;
  };

  auto head = http::get(offer.entry.url, defaults, request, handlers);
  if (!head) return std::move(head).take_error();
  if (refused) {
    return fail("`Download request failed with status: " + std::to_string(*refused) + " " +
                std::string(http::reason_phrase(*refused)) + "`");
  }
  if (oversized) return fail(download_too_large(policy.max_bytes));
  if (events.finished) events.finished();
  std::vector<std::uint8_t> bytes = body.finish();

  if (!signature) return std::move(signature).take_error();
  if (auto verified = signature->finish(bytes); !verified) {
    return std::move(verified).take_error();
  }
  if (auto bound = check_release_comment(signature->trusted_comment(), offer.version.to_string(),
                                         offer.entry.keys, policy.require_release_comment);
      !bound) {
    return std::move(bound).take_error();
  }
  return bytes;
}

}  // namespace tavro::fw::update
