/*
 * Owns a memory-file descriptor and hands out its bytes. adopt() is the gate: it seals the file,
 * checks its length and only then records size_, which read_all() and copy_to() use as their loop
 * bound. Both readers pass explicit offsets, so the descriptor's own position never moves and
 * repeated reads start from the beginning.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/os_error.h"
#include "platform/sealed.h"

namespace tavro::platform {
namespace {

int as_fd(std::intptr_t native) {
  return static_cast<int>(native);
}

// The seals that make a memory file's contents final. F_SEAL_WRITE is refused
// (EBUSY) while anybody holds a writable shared mapping of it.
constexpr int kFinal = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

}  // namespace

SealedBytes::SealedBytes(SealedBytes&& other) noexcept
    : native_(std::exchange(other.native_, -1)), size_(std::exchange(other.size_, 0)) {}

SealedBytes& SealedBytes::operator=(SealedBytes&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(as_fd(native_));
    native_ = std::exchange(other.native_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SealedBytes::~SealedBytes() {
  if (native_ >= 0) ::close(as_fd(native_));
}

Result<SealedBytes> SealedBytes::adopt(std::intptr_t native, std::uint64_t expected_size) {
  if (native < 0) return fail(posix::os_error_text(EBADF));
  // Ownership starts here, so each early return below closes the descriptor through the
  // destructor.
  SealedBytes owned(native, 0);
  const int fd = as_fd(native);
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0)
    return fail("the handed-over bytes are not in a memory file: " + posix::os_error_text(errno));
  // Only missing seals are requested: with F_SEAL_SHRINK already set, the call adds the other
  // three. A fully sealed file must skip the call, because F_SEAL_SEAL makes any further
  // F_ADD_SEALS fail.
  if ((seals & kFinal) != kFinal && ::fcntl(fd, F_ADD_SEALS, kFinal & ~seals) != 0) {
    return fail("the handed-over bytes cannot be made read-only: " + posix::os_error_text(errno));
  }
  // The size is read after sealing; read earlier, it could still change before the seals took
  // hold.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(posix::os_error_text(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected_size) {
    return fail("the handed-over bytes are " + std::to_string(info.st_size) + " bytes long, not " +
                std::to_string(expected_size));
  }
  owned.size_ = expected_size;
  return owned;
}

Result<std::string> SealedBytes::read_all() const {
  std::string bytes(size_, '\0');
  std::uint64_t done = 0;
  while (done < size_) {
    const ssize_t got =
        ::pread(as_fd(native_), bytes.data() + done, size_ - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(posix::os_error_text(errno));
    }
    // End of file before size_ bytes is an error; retrying would loop forever.
    if (got == 0) return fail(posix::os_error_text(EIO));
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

Result<void> SealedBytes::copy_to(File& file) const {
  if (!file.is_open()) return fail(posix::os_error_text(EBADF));
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size_) {
    const std::uint64_t left = size_ - static_cast<std::uint64_t>(offset);
    // sendfile advances offset itself, so a short send resumes where it stopped. The cap is 1 GiB
    // per call: 2.5 GiB takes at least three.
    const ssize_t sent =
        ::sendfile(as_fd(file.native()), as_fd(native_), &offset,
                   static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(posix::os_error_text(errno));
    }
    if (sent == 0) return fail(posix::os_error_text(EIO));
  }
  return {};
}

}  // namespace tavro::platform
