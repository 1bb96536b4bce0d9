#include "platform/memory.h"

namespace tavro::platform {

// Large pages on Windows need a privilege that ordinary users lack.
void prefer_large_pages(void*, std::size_t) {}

}  // namespace tavro::platform
