// The runtime and the event bus are shared by every thread of the shell: the
// main thread, the task pool, the threads for blocking work and the timer.
// These tests drive them from several threads at once, so that the
// ThreadSanitizer build (preset "tsan") sees every lock and hand-over, and
// check that no task or event is lost, run twice or run after it may not be.

#include "framework/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/stop.h"
#include "framework/bridge/event_bus.h"

namespace tavro::fw {
namespace {

using namespace std::chrono_literals;

// Counts down to zero and lets a test wait for that, with a bound.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return zero_.wait_for(lock, 60s, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

TEST(Runtime, EveryTaskFromManyThreadsRunsOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  Runtime runtime(2);
  // Each kind of work marks its own slot, so that a task run twice or a task
  // run for another shows.
  std::vector<std::atomic<int>> runs(kThreads * kEach * 3);
  Countdown all(kThreads * kEach * 3);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int slot = (t * kEach + i) * 3;
        runtime.spawn([&, slot] { ++runs[slot], all.done(); });
        ASSERT_TRUE(runtime.spawn_blocking([&, slot] { ++runs[slot + 1], all.done(); }));
        runtime.after(std::chrono::milliseconds(i % 5),
                      [&, slot] { ++runs[slot + 2], all.done(); });
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(all.wait());
  for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k], 1) << "task " << k;
}

// Blocks until `stop` is requested.
void wait_for_stop(const StopToken& stop) {
  std::mutex mutex;
  std::condition_variable stopped;
  const StopCallback wake(stop, [&] {
    std::lock_guard lock(mutex);
    stopped.notify_all();
  });
  std::unique_lock lock(mutex);
  stopped.wait(lock, [&] { return stop.stop_requested(); });
}

// Counts how often what a task captured is let go of, as a page's reply
// answers when the task that held it is dropped.
struct Capture {
  std::atomic<int>* drops;
  explicit Capture(std::atomic<int>& count) : drops(&count) {}
  Capture(const Capture& other) : drops(other.drops) {}
  ~Capture() { ++*drops; }
};

TEST(Runtime, ShutdownEndsTheWorkAndDropsWhatNeverRan) {
  std::atomic<int> ended{0};
  std::atomic<bool> timer_ran{false};
  std::atomic<int> drops{0};
  Runtime runtime(2);
  Countdown started(2);
  runtime.spawn([&, stop = runtime.stop_token()] {
    started.done();
    wait_for_stop(stop);
    ++ended;
  });
  ASSERT_TRUE(runtime.spawn_blocking([&, stop = runtime.stop_token()] {
    started.done();
    wait_for_stop(stop);
    ++ended;
  }));
  {
    Runtime::Task later = [&, capture = Capture(drops)] { timer_ran = true; };
    runtime.after(1h, std::move(later));
  }
  const int held = drops.load();
  ASSERT_TRUE(started.wait());

  runtime.shutdown();
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(timer_ran);
  EXPECT_EQ(drops, held + 1) << "the timer's task is let go of at shutdown";

  // Afterwards nothing starts: what is handed over is let go of at once,
  // so that a reply it held answers its page.
  std::atomic<bool> ran{false};
  const int before = drops.load();
  runtime.spawn([&, capture = Capture(drops)] { ran = true; });
  EXPECT_FALSE(runtime.spawn_blocking([&, capture = Capture(drops)] { ran = true; }));
  runtime.after(0ms, [&, capture = Capture(drops)] { ran = true; });
  runtime.shutdown();
  EXPECT_FALSE(ran);
  EXPECT_GE(drops - before, 3);
}

// A handle to the owner may outlive the shutdown on any thread: on one of the
// runtime's own (a task that shuts down itself) or on another; whichever lets
// go last ends the runtime, and that is harmless.
TEST(Runtime, TheLastReferenceMayGoAfterShutdownOnAnyThread) {
  struct Owner {
    Runtime runtime{2};
  };
  {
    auto owner = std::make_shared<Owner>();
    std::promise<void> go;
    std::thread other([keep = owner, ready = go.get_future()]() mutable {
      ready.wait();
      keep.reset();
    });
    owner->runtime.shutdown();
    owner.reset();
    go.set_value();
    other.join();
  }
  {
    auto owner = std::make_shared<Owner>();
    Countdown done(1);
    owner->runtime.spawn([keep = owner, &done] {
      keep->runtime.shutdown();
      done.done();
    });
    owner.reset();
    EXPECT_TRUE(done.wait());
  }
}

// What owns a runtime is often held by the runtime's own tasks (an
// application handle captured by the work it spawns), so the last of them may
// let go of it, and of the runtime, on one of the runtime's threads.
TEST(Runtime, MayEndWithTheLastTaskThatHeldIt) {
  struct Owner {
    struct Signal {
      Countdown* gone;
      ~Signal() { gone->done(); }
    };
    explicit Owner(Countdown& gone) : signal{&gone} {}
    Signal signal;  // destroyed after the runtime
    Runtime runtime{2};
  };
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking work" : "task pool");
    Countdown gone(1);
    std::atomic<bool> release{false};
    auto owner = std::make_shared<Owner>(gone);
    Runtime::Task task = [keep = owner, &release] {
      while (!release) std::this_thread::sleep_for(1ms);
    };
    if (blocking) {
      ASSERT_TRUE(owner->runtime.spawn_blocking(std::move(task)));
    } else {
      owner->runtime.spawn(std::move(task));
    }
    owner.reset();
    release = true;
    EXPECT_TRUE(gone.wait());
  }
}

TEST(EventBus, ListenersComeAndGoWhileEventsAreDispatched) {
  EventBus bus;
  std::atomic<int> heard{0};
  // A listener that listens in turn: handlers run outside the bus's lock.
  const EventId chain = bus.listen("tick", [&](const Json&) {
    heard.fetch_add(1);
    bus.unlisten(bus.listen("other", [](const Json&) {}));
  });

  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  std::mutex ids_mutex;
  std::set<EventId> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string webview = "w" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        const EventId page = *bus.listen_page("tick", webview, "doc", "https://app.tavro.example");
        const EventId shell = bus.listen("tick", [](const Json&) {});
        {
          std::lock_guard lock(ids_mutex);
          EXPECT_TRUE(ids.insert(page).second);
          EXPECT_TRUE(ids.insert(shell).second);
        }
        // This thread's own page listener is reached: dispatch sees every
        // listener added before it.
        const auto pages = bus.dispatch("tick", Json{{"i", i}}, webview);
        bool found = false;
        for (const auto& listener : pages) found |= listener.id == page;
        EXPECT_TRUE(found);
        bus.unlisten(shell);
        if (i % 2 == 0) {
          bus.unlisten_page(webview, "doc", page);
        } else {
          bus.forget_documents(webview, {"doc"});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(heard, kThreads * kEach);
  bus.unlisten(chain);
  EXPECT_TRUE(bus.dispatch("tick", nullptr).empty());
  bus.dispatch("tick", nullptr);
  EXPECT_EQ(heard, kThreads * kEach);
}

}  // namespace
}  // namespace tavro::fw
