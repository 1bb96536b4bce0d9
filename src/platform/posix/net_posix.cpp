#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/address_text.h"
#include "platform/net.h"

namespace tavro::platform {

namespace {

using detail::split_address;

class AddressList {
 public:
  explicit AddressList(addrinfo* list) : list_(list) {}
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Blocking { yes, no };

bool set_blocking(int fd, Blocking blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking == Blocking::yes ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Waits until the connection started on `fd` completes or fails, for at most
// `timeout`. poll rather than select: select cannot watch a descriptor
// numbered FD_SETSIZE or above, and a process with a web engine in it can
// easily hold that many.
bool wait_until_connected(int fd, std::chrono::seconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd watched{fd, POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(&watched, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) return false;
  // Linux reports a refused connection as writable with a hang-up; the hang-up
  // without a pending error still means no connection.
  if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  return (watched.revents & POLLOUT) != 0;
}

}  // namespace

bool tcp_connect_first_address(const std::string& address_text, std::chrono::seconds timeout) {
  const auto address = split_address(address_text);
  if (!address) return false;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (address->numeric_only ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  if (::getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &found) != 0) {
    return false;
  }
  const AddressList list(found);
  const addrinfo* const first = list.first();
  if (first == nullptr) return false;

  const Socket connection(::socket(first->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (connection.fd() < 0) return false;
  if (!set_blocking(connection.fd(), Blocking::no)) return false;

  if (::connect(connection.fd(), first->ai_addr, first->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_until_connected(connection.fd(), timeout)) return false;
  }
  return set_blocking(connection.fd(), Blocking::yes);
}

std::optional<std::string> system_proxy(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace tavro::platform
