#pragma once

// Running a piece of work on a thread with a stack of a chosen size, and
// waiting for it. std::thread offers no way to set the stack size.

#include <cstddef>
#include <functional>

#include "core/result.h"

namespace tavro::platform {

// Runs `work` on a new thread whose stack is `stack_bytes` and joins it.
// Fails, without running `work`, when the thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tavro::platform
