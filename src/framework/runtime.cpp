#include "framework/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tavro::fw {

// Blocking jobs may sit in a connection attempt for seconds, so their threads
// are never joined: an idle thread waits a while for more work and then ends
// by itself, and the shared state outlives the runtime for threads still busy
// when it is destroyed.
struct Runtime::Blocking {
  static constexpr unsigned kMaxThreads = 256;
  static constexpr auto kIdle = std::chrono::seconds(10);

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Task> queue;
  unsigned threads = 0;
  unsigned idle = 0;
  bool stopping = false;

  static void loop(const std::shared_ptr<Blocking>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      ++self->idle;
      bool woke =
          self->ready.wait_for(lock, kIdle, [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (!woke || self->stopping) break;
      Task task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      task();
      // As on the task pool: the task's captures go outside the lock.
      task = nullptr;
      lock.lock();
    }
    --self->threads;
  }
};

// The task pool and the timer. Each of their threads holds the pool, so a
// worker whose task ends the runtime (by letting go of the last reference to
// what owns it) still has its queue when it returns from the task.
struct Runtime::Pool {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable timer_changed;
  std::deque<Task> queue;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers;
  bool stopping = false;

  static void work(const std::shared_ptr<Pool>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->work_ready.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      if (self->stopping) return;
      Task task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      task();
      // What the task captured goes before the lock is taken again: its
      // destructors may spawn more work, or end the runtime itself.
      task = nullptr;
      lock.lock();
    }
  }

  static void time(const std::shared_ptr<Pool>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (self->stopping) return;
      if (self->timers.empty()) {
        self->timer_changed.wait(lock);
        continue;
      }
      auto due = self->timers.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        self->timer_changed.wait_until(lock, due);
        continue;
      }
      self->queue.push_back(std::move(self->timers.begin()->second));
      self->timers.erase(self->timers.begin());
      self->work_ready.notify_one();
    }
  }
};

Runtime::Runtime(unsigned workers)
    : pool_(std::make_shared<Pool>()), blocking_(std::make_shared<Blocking>()) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back(Pool::work, pool_);
  timer_ = std::thread(Pool::time, pool_);
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
  }
  pool_->work_ready.notify_all();
  pool_->timer_changed.notify_all();
  // A worker cannot wait for itself; it ends by itself once its task returns.
  for (auto& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  timer_.join();
  {
    std::lock_guard lock(blocking_->mutex);
    blocking_->stopping = true;
  }
  blocking_->ready.notify_all();
}

void Runtime::spawn(Task task) {
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->stopping) return;
    pool_->queue.push_back(std::move(task));
  }
  pool_->work_ready.notify_one();
}

bool Runtime::spawn_blocking(Task task) {
  std::unique_lock lock(blocking_->mutex);
  if (blocking_->stopping) return false;
  // Queue behind the busy threads when the cap is reached; a thread that
  // finishes picks the job up.
  if (blocking_->idle <= blocking_->queue.size() && blocking_->threads < Blocking::kMaxThreads) {
    try {
      std::thread(Blocking::loop, blocking_).detach();
      ++blocking_->threads;
    } catch (const std::system_error&) {
      if (blocking_->threads == 0) return false;
    }
  }
  blocking_->queue.push_back(std::move(task));
  lock.unlock();
  blocking_->ready.notify_one();
  return true;
}

void Runtime::after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->stopping) return;
    pool_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  pool_->timer_changed.notify_one();
}

}  // namespace tavro::fw
