#include "framework/runtime.h"

#include <algorithm>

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
      bool woke = self->ready.wait_for(lock, kIdle, [&] {
        return self->stopping || !self->queue.empty();
      });
      --self->idle;
      if (!woke || self->stopping) break;
      Task task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    --self->threads;
  }
};

Runtime::Runtime(unsigned workers) : blocking_(std::make_shared<Blocking>()) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  timer_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  timer_changed_.notify_all();
  for (auto& worker : workers_) worker.join();
  timer_.join();
  {
    std::lock_guard lock(blocking_->mutex);
    blocking_->stopping = true;
  }
  blocking_->ready.notify_all();
}

void Runtime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  work_ready_.notify_one();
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
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  timer_changed_.notify_one();
}

void Runtime::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void Runtime::timer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (timers_.empty()) {
      timer_changed_.wait(lock);
      continue;
    }
    auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timer_changed_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    queue_.push_back(std::move(task));
    work_ready_.notify_one();
  }
}

}  // namespace tavro::fw
