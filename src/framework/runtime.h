#pragma once

// The framework's asynchronous runtime: a fixed pool of workers for short
// tasks, an elastic pool for work that blocks (a connection attempt, a
// transfer), and a timer. Nothing here touches the window system; work that
// must run on the main thread is handed over through the backend.
//
// The owner ends the runtime with shutdown(), on its own thread: every thread
// of the runtime has ended when it returns. Work that may block for long
// takes stop_token() and ends promptly once it is stopped.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/stop.h"

namespace tavro::fw {

class Runtime {
 public:
  using Task = std::function<void()>;

  explicit Runtime(unsigned workers = 0);
  // Shuts down, unless that was done already.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the task pool. After shutdown the task is dropped (what
  // it captured is released on the calling thread).
  void spawn(Task task);
  // Runs `task` on a thread reserved for blocking work. Returns false when no
  // thread could be started for it, or after shutdown (the task is then
  // dropped).
  bool spawn_blocking(Task task);
  // Runs `task` on the task pool once `delay` has passed.
  void after(std::chrono::milliseconds delay, Task task);

  // Stops the runtime: signals stop_token(), drops the tasks and timers not
  // yet started, and waits until every thread of the runtime has ended.
  // Safe to call more than once and from any thread; a thread of the runtime
  // that calls it (or ends the runtime) cannot wait for itself and ends on
  // its own once its task returns.
  void shutdown();
  // Requested once shutdown begins. Blocking work watches it.
  StopToken stop_token() const { return stop_.token(); }

 private:
  struct Pool;
  struct Blocking;

  // Shared with the threads: when the runtime ends on one of its own
  // threads, that thread must still find its queue when its task returns.
  std::shared_ptr<Pool> pool_;
  std::vector<std::thread> workers_;
  std::thread timer_;
  std::shared_ptr<Blocking> blocking_;
  StopSource stop_;
  // Held by the thread that shuts down while it waits for the others.
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

}  // namespace tavro::fw
