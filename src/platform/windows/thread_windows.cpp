#include <windows.h>

#include "platform/thread.h"
#include "platform/windows/text.h"

namespace tavro::platform {

namespace {
DWORD WINAPI trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}
}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  // The size is the stack's reservation: what the work may grow into, not
  // memory taken up front.
  const HANDLE thread =
      ::CreateThread(nullptr, stack_bytes, trampoline, const_cast<std::function<void()>*>(&work),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return fail("failed to spawn thread: " + windows::os_error_text(::GetLastError()));
  }
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return {};
}

}  // namespace tavro::platform
