/*
 * Keeps handed-over bytes in a queue in order of arrival, so the age limit and the size limits
 * both let go from the front. Adding and taking drop expired entries first, and the running byte
 * total changes with each entry.
 */
#include "framework/handover.h"

#include <random>

namespace tavro::fw {
namespace {

std::string random_id() {
  std::random_device source;  // the kernel's random numbers
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = source();
    // Highest four bits first, leading zeros kept: four words of eight digits give 32.
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(word >> shift) & 0xF];
  }
  return id;
}

}  // namespace

void Handovers::drop_oldest() {
  kept_bytes_ -= entries_.front().bytes.size();
  entries_.pop_front();
}

void Handovers::expire(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().since >= kKeptFor) drop_oldest();
}

std::optional<std::string> Handovers::put(platform::SealedBytes bytes, Clock::time_point now) {
  if (bytes.size() > kMaxBytes) return std::nullopt;
  expire(now);
  // With 3 GiB waiting, another 2 GiB pushes the oldest out.
  while (!entries_.empty() &&
         (entries_.size() >= kMaxKept || kept_bytes_ + bytes.size() > kMaxBytes)) {
    drop_oldest();
  }
  std::string id = random_id();
  kept_bytes_ += bytes.size();
  entries_.push_back({id, std::move(bytes), now});
  return id;
}

std::optional<platform::SealedBytes> Handovers::take(std::string_view id, Clock::time_point now) {
  expire(now);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      // Moved out first, because the erase destroys the entry.
      platform::SealedBytes bytes = std::move(it->bytes);
      kept_bytes_ -= bytes.size();
      entries_.erase(it);
      return bytes;
    }
  }
  return std::nullopt;
}

}  // namespace tavro::fw
