#pragma once

// Memory files as another process hands them over: written, never mapped.

#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

namespace tavro::testing {

inline int memory_file(std::string_view bytes, unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING) {
  const int fd = ::memfd_create("tavro-test", flags);
  if (fd >= 0 && !bytes.empty() &&
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tavro::testing
