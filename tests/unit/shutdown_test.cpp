// Shutting the runtime down while its threads sit in the network: a
// connection attempt whose handshake never completes and a transfer whose
// answer never comes. Both end with the stop, and every thread the runtime
// started has ended when shutdown returns.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/runtime.h"
#include "framework/updater/http.h"
#include "loopback.h"
#include "platform/net.h"
#include "skip.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(Shutdown, JoinsEveryThreadWhileWorkWaitsOnTheNetwork) {
  std::vector<testing::Fd> fillers;
  const auto unanswered = testing::listen_never_completing(fillers);
  if (!unanswered) TAVRO_SKIP("this kernel completes every handshake");
  const auto silent = testing::listen_loopback(testing::Family::v4);
  ASSERT_TRUE(silent);
  // A sanitizer may start a helper thread of its own with the first thread.
  std::thread([] {}).join();
  const std::size_t threads = testing::count_in_proc("task");

  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::optional<bool> connected;
  std::optional<std::string> transfer;
  auto mark = [&](auto&& update) {
    std::lock_guard lock(mutex);
    update();
    changed.notify_all();
  };

  fw::Runtime runtime(2);
  // The probe runs on a thread for blocking work, the update check on the
  // task pool, as the shell runs them.
  ASSERT_TRUE(runtime.spawn_blocking([&, stop = runtime.stop_token()] {
    mark([&] { ++started; });
    const bool result = platform::tcp_connect_first_address(
        "127.0.0.1:" + std::to_string(unanswered->port), std::chrono::hours(1), stop);
    mark([&] { connected = result; });
  }));
  runtime.spawn([&, stop = runtime.stop_token()] {
    mark([&] { ++started; });
    fw::update::RequestOptions options;
    options.stop = stop;
    const std::string url = "http://127.0.0.1:" + std::to_string(silent->port) + "/latest.json";
    auto head = fw::update::http::get(url, {}, options, {});
    mark([&] { transfer = head ? std::string("answered") : head.error(); });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return started == 2; }));
  }
  // The transfer's connection has arrived (the kernel took it; nobody
  // answers it).
  pollfd arrived{silent->fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 60'000), 1);

  runtime.shutdown();
  EXPECT_EQ(testing::count_in_proc("task"), threads);
  std::lock_guard lock(mutex);
  EXPECT_EQ(connected, std::optional(false));
  ASSERT_TRUE(transfer);
  EXPECT_NE(transfer->find("stopped"), std::string::npos) << *transfer;
}

}  // namespace
}  // namespace tavro
