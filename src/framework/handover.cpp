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
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(word >> shift) & 0xF];
  }
  return id;
}

}  // namespace

void Handovers::expire(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().since >= kKeptFor) entries_.pop_front();
}

std::string Handovers::put(platform::SealedBytes bytes, Clock::time_point now) {
  expire(now);
  if (entries_.size() >= kMaxKept) entries_.pop_front();
  std::string id = random_id();
  entries_.push_back({id, std::move(bytes), now});
  return id;
}

std::optional<platform::SealedBytes> Handovers::take(std::string_view id, Clock::time_point now) {
  expire(now);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      platform::SealedBytes bytes = std::move(it->bytes);
      entries_.erase(it);
      return bytes;
    }
  }
  return std::nullopt;
}

}  // namespace tavro::fw
