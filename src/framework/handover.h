#pragma once

// Decoded bytes that a web view's content process handed over beside a call,
// kept until the call that names them arrives. Each window keeps its own, so
// a call can only take what its own page handed over; an entry is taken at
// most once, and what no call takes is let go after a while.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sealed.h"

namespace tavro::fw {

class Handovers {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxKept = 16;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{4} << 30;
  static constexpr std::chrono::seconds kKeptFor{60};

  // Keeps `bytes` and returns the name a call uses to take them: 128 random
  // bits as hex, so that no other page can guess it. The oldest entries go
  // when more than kMaxKept, or more than kMaxBytes in all, would wait; bytes
  // larger than that on their own are refused (nullopt).
  std::optional<std::string> put(platform::SealedBytes bytes, Clock::time_point now = Clock::now());

  // The bytes kept under `id`, removed from the store; nullopt when there are
  // none (never handed over, taken already, or expired).
  std::optional<platform::SealedBytes> take(std::string_view id,
                                            Clock::time_point now = Clock::now());

  // Lets everything go, e.g. when the page that handed it over is gone.
  void clear() {
    entries_.clear();
    kept_bytes_ = 0;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    platform::SealedBytes bytes;
    Clock::time_point since;
  };
  void expire(Clock::time_point now);
  void drop_oldest();

  std::deque<Entry> entries_;  // oldest first
  std::uint64_t kept_bytes_ = 0;
};

}  // namespace tavro::fw
