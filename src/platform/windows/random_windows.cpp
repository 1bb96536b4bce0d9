/*
 * Fills a buffer from the system's preferred random generator, in pieces because the call takes a
 * ULONG length while a span may be longer. An empty span succeeds without a call; after a failure,
 * earlier pieces stay written.
 */
#include <windows.h>
// The cryptography API needs the declarations above.
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <string>

#include "platform/random.h"

namespace tavro::platform {

Result<void> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max());
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(chunk),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return fail("the system's random source failed (status " +
                  std::to_string(static_cast<unsigned long>(status)) + ")");
    }
    out = out.subspan(chunk);
  }
  return {};
}

}  // namespace tavro::platform
