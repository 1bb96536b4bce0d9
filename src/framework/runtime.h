#pragma once

// The framework's asynchronous runtime: a fixed pool of workers for short
// tasks, an elastic pool for work that blocks (a connection attempt, a name
// lookup), and a timer. Nothing here touches the window system; work that
// must run on the main thread is handed over through the backend.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tavro::fw {

class Runtime {
 public:
  using Task = std::function<void()>;

  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the task pool.
  void spawn(Task task);
  // Runs `task` on a thread reserved for blocking work. Returns false when no
  // thread could be started for it (the task is then dropped).
  bool spawn_blocking(Task task);
  // Runs `task` on the task pool once `delay` has passed.
  void after(std::chrono::milliseconds delay, Task task);

 private:
  struct Pool;
  struct Blocking;

  // Shared with the threads: a task may hold the last reference to whatever
  // owns the runtime, so the runtime can end on one of its own workers, and
  // that worker must then find its queue still there.
  std::shared_ptr<Pool> pool_;
  std::vector<std::thread> workers_;
  std::thread timer_;
  std::shared_ptr<Blocking> blocking_;
};

}  // namespace tavro::fw
