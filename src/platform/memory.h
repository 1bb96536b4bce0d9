#pragma once

// Hints about memory the program is about to fill.

#include <cstddef>

namespace tavro::platform {

// Asks for `size` bytes at `data`, allocated but not yet written, to be
// backed by large pages where the system offers them. A large buffer filled
// for the first time then costs a few page faults instead of one per small
// page, which on a virtual machine is most of the cost of filling it. Only a
// hint: nothing changes when the system declines.
void prefer_large_pages(void* data, std::size_t size);

}  // namespace tavro::platform
