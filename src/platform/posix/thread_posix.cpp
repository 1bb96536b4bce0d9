/*
 * Runs the caller's function on a pthread with the requested stack size and blocks until it
 * returns. That join lets the thread borrow the function by pointer instead of copying it.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "platform/thread.h"

namespace tavro::platform {

namespace {
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

Error os_error(const char* what, int code) {
  return fail(std::string(what) + ": " + std::strerror(code) + " (os error " +
              std::to_string(code) + ")");
}
}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return os_error("pthread_attr_init", rc);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // pthread calls return their error code, so rc keeps the first failure; a rejected stack size
  // skips creation but still reaches the attribute cleanup.
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, trampoline,
                        const_cast<std::function<void()>*>(&work));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return os_error("failed to spawn thread", rc);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tavro::platform
