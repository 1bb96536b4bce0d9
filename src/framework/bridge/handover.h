#pragma once

// Decoded bytes that a web view's content process handed over beside a call,
// kept until the call that names them arrives. Each window keeps its own, and
// within a window every entry belongs to the origin of the frame that handed
// it over: a call can only take what a frame of its own origin handed over,
// and no origin can push out what another one handed over. An entry is taken
// at most once, and what no call takes is let go after a while.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/sealed.h"

namespace tavro::fw {

// A call's reference to one handed-over argument: the entry's name and the
// argument key it stands for.
struct HandoverRef {
  std::string id;
  std::string key;
};

using DecodedArguments = std::map<std::string, platform::SealedBytes, std::less<>>;

class Handovers {
 public:
  using Clock = std::chrono::steady_clock;

  // Limits for each origin.
  static constexpr std::size_t kMaxKept = 16;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{4} << 30;
  static constexpr std::chrono::seconds kKeptFor{60};

  // Keeps `bytes` for `origin` and returns the name a call uses to take them:
  // 128 random bits as hex, so that no other page can guess it. The origin's
  // oldest entries go when more than kMaxKept, or more than kMaxBytes in all,
  // would wait for it; bytes larger than that on their own, and bytes of no
  // known origin, are refused (nullopt).
  std::optional<std::string> put(std::string_view origin, platform::SealedBytes bytes,
                                 Clock::time_point now = Clock::now());

  // The bytes kept under `id` for `origin`, removed from the store; nullopt
  // when there are none (never handed over, handed over by another origin,
  // taken already, or expired).
  std::optional<platform::SealedBytes> take(std::string_view origin, std::string_view id,
                                            Clock::time_point now = Clock::now());

  // Takes every argument that `refs` names for a call of `origin`, whose
  // other arguments are `args`. When one of them cannot be had, or an
  // argument is given twice, the call fails, and all that `refs` names goes
  // with it: nothing of a failed call stays behind.
  Result<DecodedArguments> claim(std::string_view origin, const std::vector<HandoverRef>& refs,
                                 const Json& args, Clock::time_point now = Clock::now());

  // Lets go of everything that `refs` names for `origin`, for a call that was
  // refused before it could take them.
  void release(std::string_view origin, const std::vector<HandoverRef>& refs);

  // Lets go of every entry older than kKeptFor.
  void expire(Clock::time_point now = Clock::now());
  // When the oldest entry is due to go; nullopt when nothing is kept.
  std::optional<Clock::time_point> next_expiry() const;

  // Lets everything go, e.g. when the page that handed it over is gone.
  void clear() { origins_.clear(); }
  std::size_t size() const;

 private:
  struct Entry {
    std::string id;
    platform::SealedBytes bytes;
    Clock::time_point since;
  };
  struct Kept {
    std::deque<Entry> entries;  // oldest first
    std::uint64_t bytes = 0;
  };

  std::map<std::string, Kept, std::less<>> origins_;
};

}  // namespace tavro::fw
