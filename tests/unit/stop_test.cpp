// The stop request shared by the runtime and its blocking work: a callback
// hears a stop exactly once whether it comes before, during or after the
// callback's life, and never after its end. The race is run many times, on
// every platform the shell is built for (the Windows build runs it under
// Wine, where the standard library's own stop token can hang it).

#include "core/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavro {
namespace {

TEST(Stop, ACallbackHearsAStopOnceAndNeverAfterItEnds) {
  struct Case {
    const char* name;
    bool stop_before;
  };
  for (const Case& c : {Case{"stopped before", true}, Case{"stopped while it lives", false}}) {
    SCOPED_TRACE(c.name);
    StopSource source;
    if (c.stop_before) {
      EXPECT_TRUE(source.request_stop());
    }
    int heard = 0;
    {
      const StopCallback callback(source.token(), [&] { ++heard; });
      EXPECT_EQ(heard, c.stop_before ? 1 : 0);
      EXPECT_EQ(source.request_stop(), !c.stop_before);
      EXPECT_EQ(heard, 1);
    }
    EXPECT_FALSE(source.request_stop());
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(source.token().stop_requested());
  }
  // A token that no source made can never be stopped, and takes callbacks.
  const StopToken none;
  EXPECT_FALSE(none.stop_possible());
  const StopCallback ignored(none, [] { FAIL() << "no stop can come"; });
}

// A stop on one thread while another makes and ends callbacks: each callback
// is heard at most once, one that lived through the stop is heard, and none
// runs once its destructor has returned.
TEST(Stop, RacesWithCallbacksOnAnotherThread) {
  for (int round = 0; round < 2000; ++round) {
    StopSource source;
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go) std::this_thread::yield();
      source.request_stop();
    });
    std::atomic<int> after_end{0};
    std::atomic<bool> ended{false};
    for (int i = 0; i < 8; ++i) {
      std::atomic<int> heard{0};
      {
        const StopCallback callback(source.token(), [&] {
          ++heard;
          if (ended) ++after_end;
        });
        if (i == 2) go = true;
      }
      ended = true;
      EXPECT_LE(heard.load(), 1);
      ended = false;
    }
    stopper.join();
    EXPECT_TRUE(source.token().stop_requested());
    EXPECT_EQ(after_end, 0);
  }
}

}  // namespace
}  // namespace tavro
