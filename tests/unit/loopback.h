#pragma once

// Loopback sockets for tests that need a peer: one that answers, one that
// refuses, one that never completes a handshake and one that never answers a
// request; and counting what the process holds open (descriptors, threads).

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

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

inline std::optional<Bound> bind_loopback(Family family, int port) {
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

// A listener; the kernel completes handshakes into its queue whether or not
// the test ever accepts them, so a client that sends a request to one the
// test leaves alone waits for an answer that never comes.
inline std::optional<Bound> listen_loopback(Family family, int port = 0, int backlog = 16) {
  std::optional<Bound> bound = bind_loopback(family, port);
  if (!bound || ::listen(bound->fd.get(), backlog) != 0) return std::nullopt;
  return bound;
}

// A listener with backlog 0 whose queue is filled by `fillers`: the kernel
// then drops further handshakes, so a connection attempt to it never
// completes. Nullopt when this kernel completes every handshake all the same.
inline std::optional<Bound> listen_never_completing(std::vector<Fd>& fillers) {
  std::optional<Bound> listener = listen_loopback(Family::v4, 0, 0);
  if (!listener) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(listener->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 32; ++i) {
    Fd& filler =
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (filler.get() < 0) return std::nullopt;
    if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      continue;
    }
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd watched{filler.get(), POLLOUT, 0};
    if (::poll(&watched, 1, 500) == 0) return listener;
  }
  return std::nullopt;
}

// Entries of a folder of /proc/self: "fd" for open descriptors, "task" for
// threads.
inline std::size_t count_in_proc(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(std::string("/proc/self/") + folder)) {
    ++count;
  }
  return count;
}

// Checks `condition` until it holds, for at most `limit`.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavro::testing
