#include "lib/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "loopback.h"
#include "platform/net.h"
#include "skip.h"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;

using testing::bind_loopback;
using testing::Bound;
using testing::Family;
using testing::Fd;
using testing::listen_loopback;

std::size_t open_descriptors() {
  return testing::count_in_proc("fd");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ProbeAddress, FollowsTheOriginRules) {
  struct Case {
    std::string_view origin;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"https://app.example.com", "app.example.com:443"},
      {"http://app.example.com", "app.example.com:80"},
      // Only the exact lower-case "https" gets 443.
      {"HTTPS://app.example.com", "app.example.com:80"},
      {"wss://app.example.com", "app.example.com:80"},
      {"https://app.example.com:8443", "app.example.com:8443"},
      {"https://app.example.com/login?next=1#top", "app.example.com:443"},
      {"https://app.example.com?x=1", "app.example.com:443"},
      {"https://app.example.com#part", "app.example.com:443"},
      {"https://[::1]:9443/x", "[::1]:9443"},
      // Any colon counts as a port of its own, and the text is used unchanged.
      {"https://[::1]", "[::1]"},
      {"https://user:secret@app.example.com", "user:secret@app.example.com"},
      {"https://", ":443"},
      // The first "://" splits, wherever it is.
      {"x://y://z", "y:"},
      {"app.example.com", std::nullopt},
      {"https:/app.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(probe_address(c.origin), c.address);
  }
}

TEST(Probe, ListenerOnItsOwnPortIsReachable) {
  const std::optional<Bound> listener = listen_loopback(Family::v4);
  ASSERT_TRUE(listener);
  const std::string port = std::to_string(listener->port);
  EXPECT_TRUE(probe("https://127.0.0.1:" + port));
  EXPECT_TRUE(probe("http://127.0.0.1:" + port + "/login?next=%2F#top"));
}

TEST(Probe, IPv6ListenerIsReachable) {
  const std::optional<Bound> listener = listen_loopback(Family::v6);
  if (!listener) TAVRO_SKIP("no IPv6 loopback here");
  EXPECT_TRUE(probe("https://[::1]:" + std::to_string(listener->port)));
}

// Without a port of its own, the origin is probed on its scheme's default port.
TEST(Probe, DefaultPortsOfTheSchemes) {
  const std::optional<Bound> http = listen_loopback(Family::v4, 80);
  const std::optional<Bound> https = listen_loopback(Family::v4, 443);
  if (!http || !https) TAVRO_SKIP("ports 80 and 443 on loopback are not free");
  EXPECT_TRUE(probe("http://127.0.0.1"));
  EXPECT_TRUE(probe("https://127.0.0.1/login"));
}

TEST(Probe, RefusedConnectionFailsWithoutWaitingForTheTimeout) {
  // Bound but not listening: the port is certainly closed and stays ours.
  const std::optional<Bound> closed = bind_loopback(Family::v4, 0);
  ASSERT_TRUE(closed);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(probe("https://127.0.0.1:" + std::to_string(closed->port)));
  // Anything short of the 5 s time-out: a refusal comes back at once.
  EXPECT_LT(seconds_since(start), 4.5);
}

TEST(Probe, UnusableAddressesAreFalse) {
  const char* const origins[] = {
      "no-scheme-separator.example",  // nothing is tried at all
      "https://[::1]",                // the colon claims a port, but there is none
      "https://127.0.0.1:99999",
      "https://127.0.0.1:http",
      "https://[not-an-address]:443",
  };
  for (const char* origin : origins) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(probe(origin));
  }
}

// The socket and the address list are released on every way out.
TEST(Probe, LeavesNoDescriptorOpen) {
  const std::optional<Bound> listener = listen_loopback(Family::v4);
  const std::optional<Bound> closed = bind_loopback(Family::v4, 0);
  ASSERT_TRUE(listener && closed);
  const std::size_t before = open_descriptors();
  EXPECT_TRUE(probe("http://127.0.0.1:" + std::to_string(listener->port)));
  EXPECT_FALSE(probe("http://127.0.0.1:" + std::to_string(closed->port)));
  EXPECT_FALSE(probe("http://127.0.0.1:x"));
  EXPECT_FALSE(probe("http://[::1"));
  EXPECT_EQ(open_descriptors(), before);
}

// A listener with backlog 0 whose queue is already full drops further
// handshakes, so the probe's attempt never completes and must give up after
// the time-out.
TEST(Probe, HandshakeThatNeverCompletesTimesOut) {
  std::vector<Fd> fillers;
  const std::optional<Bound> listener = testing::listen_never_completing(fillers);
  if (!listener) TAVRO_SKIP("this kernel completes every handshake");

  const std::size_t descriptors = open_descriptors();
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(probe("http://127.0.0.1:" + std::to_string(listener->port)));
  // The probe gives up after 5 s; the upper bound only catches a probe that
  // waits far longer, with room for a loaded machine.
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 4.0);
  EXPECT_LE(elapsed, 30.0);
  EXPECT_EQ(open_descriptors(), descriptors);
}

// The runtime stops the probe as it shuts down: the stop ends a handshake
// in progress at once, however long the probe would still wait, and nothing
// of the attempt stays open.
TEST(Probe, StopEndsAHandshakeInProgress) {
  std::vector<Fd> fillers;
  const std::optional<Bound> listener = testing::listen_never_completing(fillers);
  if (!listener) TAVRO_SKIP("this kernel completes every handshake");

  const std::size_t descriptors = open_descriptors();
  StopSource stop;
  auto reachable = std::async(std::launch::async, [&] {
    return platform::tcp_connect_first_address("127.0.0.1:" + std::to_string(listener->port),
                                               std::chrono::hours(1), stop.token());
  });
  // The socket and the descriptor that wakes the wait are open: the attempt
  // is under way.
  EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() >= descriptors + 2; }));
  stop.request_stop();
  ASSERT_EQ(reachable.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(reachable.get());
  EXPECT_EQ(open_descriptors(), descriptors);

  // Stopped before it begins, nothing is tried.
  EXPECT_FALSE(probe("http://127.0.0.1:" + std::to_string(listener->port), stop.token()));
}

}  // namespace
}  // namespace tavro
