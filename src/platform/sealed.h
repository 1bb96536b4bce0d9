#pragma once

// Bytes another process handed over in a file of their own: a sealed memory
// file on Linux. Once adopted, neither side can change, grow or shrink it, so
// the bytes can be used where they lie, without copying them into this
// process first.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "platform/fs.h"

namespace tavro::platform {

class SealedBytes {
 public:
  SealedBytes() = default;
  SealedBytes(SealedBytes&& other) noexcept;
  SealedBytes& operator=(SealedBytes&& other) noexcept;
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;
  ~SealedBytes();

  // Takes over `native` (a descriptor this process owns from now on, also on
  // failure) and makes its contents immutable. Refused when the handle is no
  // memory file that can be sealed, when its size is not `expected_size`, or
  // when some process can still write to it through a shared mapping.
  static Result<SealedBytes> adopt(std::intptr_t native, std::uint64_t expected_size);

  std::uint64_t size() const { return size_; }

  // All the bytes, copied into a string.
  Result<std::string> read_all() const;

  // Writes all the bytes to `file`, through the kernel where it can.
  Result<void> copy_to(File& file) const;

 private:
  SealedBytes(std::intptr_t native, std::uint64_t size) : native_(native), size_(size) {}

  std::intptr_t native_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tavro::platform
