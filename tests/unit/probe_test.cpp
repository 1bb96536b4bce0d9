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
#include <optional>
#include <string>
#include <vector>

#include "skip.h"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Family { v4, v6 };

// A loopback socket bound to `port` (0: any free one). Listening only when
// asked; a bound socket that does not listen refuses connections.
struct Bound {
  Fd fd;
  int port = 0;
};

std::optional<Bound> bind_loopback(Family family, int port) {
  const int domain = family == Family::v4 ? AF_INET : AF_INET6;
  Fd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == Family::v4) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<uint16_t>(port));
    address->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  const int bound_port = family == Family::v4
                             ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return Bound{std::move(fd), bound_port};
}

std::optional<Bound> listen_loopback(Family family, int port = 0, int backlog = 16) {
  std::optional<Bound> bound = bind_loopback(family, port);
  if (!bound || ::listen(bound->fd.get(), backlog) != 0) return std::nullopt;
  return bound;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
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
  const std::optional<Bound> listener = listen_loopback(Family::v4, 0, 0);
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(listener->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<Fd> fillers;
  bool queue_full = false;
  for (int i = 0; i < 32 && !queue_full; ++i) {
    Fd& filler =
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(filler.get(), 0);
    if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      continue;
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd watched{filler.get(), POLLOUT, 0};
    queue_full = ::poll(&watched, 1, 500) == 0;
  }
  if (!queue_full) TAVRO_SKIP("this kernel completes every handshake");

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

}  // namespace
}  // namespace tavro
