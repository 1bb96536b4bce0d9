#pragma once

// The framework's asynchronous runtime: a fixed pool of workers for short
// tasks, an elastic pool for work that blocks (a connection attempt, a name
// lookup), and a timer. Nothing here touches the window system; work that
// must run on the main thread is handed over through the backend.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  struct Blocking;
  void worker_loop();
  void timer_loop();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;

  std::condition_variable timer_changed_;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers_;
  std::thread timer_;

  std::shared_ptr<Blocking> blocking_;
  bool stopping_ = false;
};

}  // namespace tavro::fw
