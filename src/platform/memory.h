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

// Has the system back the whole pages of `size` bytes at `data` with memory
// now, in one call, instead of one page fault at a time as they are first
// written. Meant for a second thread to run ahead of the one that fills the
// buffer. Only a hint: nothing changes when the system declines.
void prefault(void* data, std::size_t size);

}  // namespace tavro::platform
