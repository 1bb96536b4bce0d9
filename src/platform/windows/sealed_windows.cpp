#include <windows.h>

#include <utility>

#include "platform/sealed.h"
#include "platform/windows/text.h"

// Large arguments reach the shell in a sealed memory file that the web
// engine's content process made. The Windows window layer has no such
// process to hand one over, so adoption is refused and the page's text path
// carries the bytes instead. Nothing here ever holds a handle.

namespace tavro::platform {

SealedBytes::SealedBytes(SealedBytes&& other) noexcept
    : native_(std::exchange(other.native_, -1)), size_(std::exchange(other.size_, 0)) {}

SealedBytes& SealedBytes::operator=(SealedBytes&& other) noexcept {
  native_ = std::exchange(other.native_, -1);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

SealedBytes::~SealedBytes() = default;

Result<SealedBytes> SealedBytes::adopt(std::intptr_t, std::uint64_t) {
  return fail("handed-over bytes are not supported on Windows: " +
              windows::os_error_text(ERROR_NOT_SUPPORTED));
}

Result<std::string> SealedBytes::read_all() const {
  return fail(windows::os_error_text(ERROR_INVALID_HANDLE));
}

Result<void> SealedBytes::copy_to(File&) const {
  return fail(windows::os_error_text(ERROR_INVALID_HANDLE));
}

}  // namespace tavro::platform
