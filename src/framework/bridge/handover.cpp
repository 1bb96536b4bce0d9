/*
 * Holds decoded bytes per origin, oldest first, until a call collects them by the random name that
 * put returned. A call's arguments are collected together through claim, or dropped through
 * release, and both go through take, which removes what it finds. Each origin's record carries a
 * running byte total that has to change with every entry added or removed, since put measures its
 * limit by it. Expiry happens inside put and take as well as on request, and next_expiry tells a
 * caller when the next one is due. The store has no lock, so its callers must not overlap.
 */
#include "framework/bridge/handover.h"

#include <random>

namespace tavro::fw {
namespace {

std::string random_id() {
  std::random_device source;  // the kernel's random numbers
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = source();
    // Shifting from 28 down to 0 writes the highest digit first and keeps leading zeros, so the
    // word 0x2A becomes "0000002a" and four words make 32 digits.
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(word >> shift) & 0xF];
  }
  return id;
}

}  // namespace

std::optional<std::string> Handovers::put(std::string_view origin, platform::SealedBytes bytes,
                                          Clock::time_point now) {
  // Refusing oversized bytes here also lets the loop below end with enough room: an emptied record
  // has a total of 0, and whatever passed this check fits in it.
  if (origin.empty() || bytes.size() > kMaxBytes) return std::nullopt;
  // This must come before the record is looked up, because expiring may erase the origin's record
  // and leave a reference to it dangling.
  expire(now);
  Kept& kept = origins_.try_emplace(std::string(origin)).first->second;
  // With 16 entries kept, a 17th pushes out the first. With one entry of 3 GiB kept, 2 GiB more
  // would exceed the 4 GiB limit, so the older entry goes.
  while (!kept.entries.empty() &&
         (kept.entries.size() >= kMaxKept || kept.bytes + bytes.size() > kMaxBytes)) {
    kept.bytes -= kept.entries.front().bytes.size();
    kept.entries.pop_front();
  }
  std::string id = random_id();
  // The size is read before the bytes are moved into the entry on the next line.
  kept.bytes += bytes.size();
  kept.entries.push_back({id, std::move(bytes), now});
  return id;
}

std::optional<platform::SealedBytes> Handovers::take(std::string_view origin, std::string_view id,
                                                     Clock::time_point now) {
  expire(now);
  auto found = origins_.find(origin);
  if (found == origins_.end()) return std::nullopt;
  Kept& kept = found->second;
  for (auto it = kept.entries.begin(); it != kept.entries.end(); ++it) {
    if (it->id != id) continue;
    platform::SealedBytes bytes = std::move(it->bytes);
    kept.bytes -= bytes.size();
    kept.entries.erase(it);
    // This ends the life of `kept` too, so nothing may use it afterwards; the bytes to return are
    // already in a local.
    if (kept.entries.empty()) origins_.erase(found);
    return bytes;
  }
  return std::nullopt;
}

Result<DecodedArguments> Handovers::claim(std::string_view origin,
                                          const std::vector<HandoverRef>& refs, const Json& args,
                                          Clock::time_point now) {
  DecodedArguments claimed;
  std::optional<std::string> failure;
  // Every reference is taken, also after a failure, so that a failed call
  // leaves none of its entries behind.
  for (const HandoverRef& ref : refs) {
    auto bytes = take(origin, ref.id, now);
    // Only the first failure is reported; later references have been taken above and their bytes
    // are let go here.
    if (failure) continue;
    if (args.contains(ref.key) || claimed.contains(ref.key)) {
      failure = "the argument `" + ref.key + "` was given twice";
    } else if (!bytes) {
      failure = "the argument `" + ref.key + "` is no longer at hand";
    } else {
      claimed.emplace(ref.key, std::move(*bytes));
    }
  }
  if (failure) return fail(std::move(*failure));
  return claimed;
}

void Handovers::release(std::string_view origin, const std::vector<HandoverRef>& refs) {
  for (const HandoverRef& ref : refs) (void)take(origin, ref.id);
}

void Handovers::expire(Clock::time_point now) {
  for (auto it = origins_.begin(); it != origins_.end();) {
    Kept& kept = it->second;
    // Stopping at the first young entry relies on the entries being in order of time, so callers
    // must not pass a `now` that runs backwards. An entry goes when it is exactly 60 seconds old,
    // which is the moment next_expiry names.
    while (!kept.entries.empty() && now - kept.entries.front().since >= kKeptFor) {
      kept.bytes -= kept.entries.front().bytes.size();
      kept.entries.pop_front();
    }
    it = kept.entries.empty() ? origins_.erase(it) : std::next(it);
  }
}

std::optional<Handovers::Clock::time_point> Handovers::next_expiry() const {
  std::optional<Clock::time_point> first;
  for (const auto& [origin, kept] : origins_) {
    if (kept.entries.empty()) continue;
    const Clock::time_point due = kept.entries.front().since + kKeptFor;
    if (!first || due < *first) first = due;
  }
  return first;
}

std::size_t Handovers::size() const {
  std::size_t count = 0;
  for (const auto& [origin, kept] : origins_) count += kept.entries.size();
  return count;
}

}  // namespace tavro::fw
