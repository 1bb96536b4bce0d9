#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.h"

namespace tavro::platform {

void prefer_large_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the buffer; the advice covers the pages,
  // not the buffer's ends that share them with other allocations.
  constexpr std::uintptr_t kLarge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t last = (begin + size) & ~(kLarge - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace tavro::platform
