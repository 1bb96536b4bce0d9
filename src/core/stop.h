#pragma once

// A request to stop, shared by whoever may ask for it and the work that must
// hear it: the runtime's shutdown and the blocking work it runs (transfers,
// connection attempts).
//
// The standard library's stop token is not used: a callback removed while a
// stop runs it on another thread waits on a semaphore, and the libstdc++ of
// the MinGW-w64 toolchain we build Windows with can lose that semaphore's
// wake-up (its atomic wait tests the value outside the lock it sleeps on), so
// the waiting thread sleeps for ever. Here a mutex serialises the two.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace tavro {

namespace detail {
struct StopState {
  std::mutex mutex;
  std::atomic<bool> requested{false};
  // Cleared by the stop that runs them.
  std::list<std::function<void()>*> callbacks;
};
}  // namespace detail

// Whether a stop was asked for. A default-made token can never be stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const noexcept {
    return state_ && state_->requested.load(std::memory_order_acquire);
  }
  bool stop_possible() const noexcept { return state_ != nullptr; }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}

  StopToken token() const { return StopToken(state_); }

  // Runs every callback registered so far, on this thread, once. Returns
  // whether this was the first request.
  bool request_stop() {
    std::lock_guard lock(state_->mutex);
    if (state_->requested.exchange(true, std::memory_order_acq_rel)) return false;
    for (auto* callback : state_->callbacks) (*callback)();
    state_->callbacks.clear();
    return true;
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs `wake` when a stop is requested while this object lives, or at once
// if it already was. Once the destructor returns, `wake` is not running and
// never will. `wake` must only wake (notify, write to a descriptor): it runs
// under the stop's lock, so it may neither request a stop nor make or end a
// callback of the same token.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> wake)
      : state_(token.state_), wake_(std::move(wake)) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->requested.load(std::memory_order_relaxed)) {
        entry_ = state_->callbacks.insert(state_->callbacks.end(), &wake_);
        registered_ = true;
        return;
      }
    }
    wake_();
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback() {
    if (!registered_) return;
    // Waits for a stop running the callbacks on another thread to finish.
    std::lock_guard lock(state_->mutex);
    if (!state_->requested.load(std::memory_order_relaxed)) state_->callbacks.erase(entry_);
  }

 private:
  std::shared_ptr<detail::StopState> state_;
  std::function<void()> wake_;
  std::list<std::function<void()>*>::iterator entry_;
  bool registered_ = false;
};

}  // namespace tavro
