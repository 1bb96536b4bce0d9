/*
 * Each pass asks getrandom for the part of the buffer still unfilled, so short results and
 * interrupting signals only cause another round; an empty buffer succeeds at once.
 */
#include <errno.h>
#include <sys/random.h>

#include "platform/posix/os_error.h"
#include "platform/random.h"

namespace tavro::platform {

Result<void> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(posix::os_error_text(errno));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace tavro::platform
