#include "framework/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>

namespace tavro::fw {

namespace {

// What the current thread serves, when it is one of a runtime's threads: its
// pool's or its blocking state's address. A thread cannot wait for itself.
thread_local const void* serving = nullptr;

// Waits for `thread` to end, or lets it go when it is the calling thread
// (it then ends by itself once its task returns).
void finish(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

// Blocking jobs may sit in a connection attempt or a transfer for long, so
// this pool grows with the work: an idle thread waits a while for more and
// then ends by itself, and is joined by the next start or by shutdown. Each
// thread keeps its own std::thread in `threads` so that it can hand it over
// to `ended` when it goes.
struct Runtime::Blocking {
  static constexpr unsigned kMaxThreads = 256;
  static constexpr auto kIdle = std::chrono::seconds(10);

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Task> queue;
  std::list<std::thread> threads;
  std::vector<std::thread> ended;
  unsigned idle = 0;
  bool stopping = false;

  static void loop(const std::shared_ptr<Blocking>& self, std::list<std::thread>::iterator me) {
    serving = self.get();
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
    // Shutdown takes the whole list; a thread still in it hands itself over.
    if (!self->stopping) {
      self->ended.push_back(std::move(*me));
      self->threads.erase(me);
    }
  }

  // The threads that ended by themselves, to be joined outside the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    out.swap(ended);
    return out;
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
    serving = self.get();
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
    serving = self.get();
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
  shutdown();
}

void Runtime::shutdown() {
  // A thread of this runtime never waits for another shutdown: that one may
  // be waiting for it.
  const bool own_thread = serving == pool_.get() || serving == blocking_.get();
  std::unique_lock guard(shutdown_mutex_, std::defer_lock);
  if (own_thread) {
    if (!guard.try_lock()) return;
  } else {
    guard.lock();
  }
  if (shut_down_) return;

  // Nothing new starts from here on, and work in progress hears the stop.
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
  }
  {
    std::lock_guard lock(blocking_->mutex);
    blocking_->stopping = true;
  }
  stop_.request_stop();
  pool_->work_ready.notify_all();
  pool_->timer_changed.notify_all();
  blocking_->ready.notify_all();

  for (auto& worker : workers_) finish(worker);
  finish(timer_);
  std::list<std::thread> busy;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(blocking_->mutex);
    busy.swap(blocking_->threads);
    ended = blocking_->take_ended();
  }
  for (auto& thread : ended) finish(thread);
  for (auto& thread : busy) finish(thread);

  // What never ran goes now, outside the locks: its captures may answer a
  // page ("the command ended without an answer") or take more locks.
  std::deque<Task> queued;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers;
  std::deque<Task> blocking_queued;
  {
    std::lock_guard lock(pool_->mutex);
    queued.swap(pool_->queue);
    timers.swap(pool_->timers);
  }
  {
    std::lock_guard lock(blocking_->mutex);
    blocking_queued.swap(blocking_->queue);
  }
  shut_down_ = true;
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
  std::vector<std::thread> ended = blocking_->take_ended();
  // Queue behind the busy threads when the cap is reached; a thread that
  // finishes picks the job up.
  if (blocking_->idle <= blocking_->queue.size() &&
      blocking_->threads.size() < Blocking::kMaxThreads) {
    auto slot = blocking_->threads.emplace(blocking_->threads.end());
    try {
      // The thread takes the lock before it looks at its slot, so the slot
      // is filled by then.
      *slot = std::thread(Blocking::loop, blocking_, slot);
    } catch (const std::system_error&) {
      blocking_->threads.erase(slot);
      if (blocking_->threads.empty()) {
        lock.unlock();
        for (auto& thread : ended) finish(thread);
        return false;
      }
    }
  }
  blocking_->queue.push_back(std::move(task));
  lock.unlock();
  blocking_->ready.notify_one();
  for (auto& thread : ended) finish(thread);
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
