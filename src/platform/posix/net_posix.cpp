#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>


#include "core/stop.h"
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

// Readable once a stop is requested: a descriptor the wait for a connection
// watches beside the socket.
class StopEvent {
 public:
  explicit StopEvent(const StopToken& stop)
      : descriptor_{stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1},
        wake_(stop, Wake{descriptor_.fd}) {}
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  // -1 when nothing can stop the wait, or the descriptor could not be made
  // (the wait is then bounded by its time-out alone).
  int fd() const { return descriptor_.fd; }

 private:
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  struct Wake {
    int fd;
    void operator()() const {
      if (fd >= 0) (void)::eventfd_write(fd, 1);
    }
  };
  // Members go in reverse order: the callback first, which waits for a stop
  // that is running it on another thread, and only then the descriptor.
  Descriptor descriptor_;
  StopCallback wake_;
};

// Waits until the connection started on `fd` completes or fails, for at most
// `timeout`, or until `stop` is requested. poll rather than select: select
// cannot watch a descriptor numbered FD_SETSIZE or above, and a process with
// a web engine in it can easily hold that many.
bool wait_until_connected(int fd, std::chrono::seconds timeout, const StopToken& stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  const StopEvent stopped(stop);
  // poll skips an entry with a negative descriptor.
  pollfd watched[2] = {{fd, POLLOUT, 0}, {stopped.fd(), POLLIN, 0}};
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(watched, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || watched[1].revents != 0) return false;
    break;
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) return false;
  // Linux reports a refused connection as writable with a hang-up; the hang-up
  // without a pending error still means no connection.
  const short events = watched[0].revents;
  if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  return (events & POLLOUT) != 0;
}

}  // namespace

bool tcp_connect_first_address(const std::string& address_text, std::chrono::seconds timeout,
                               const StopToken& stop) {
  const auto address = split_address(address_text);
  if (!address || stop.stop_requested()) return false;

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
  if (first == nullptr || stop.stop_requested()) return false;

  const Socket connection(::socket(first->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (connection.fd() < 0) return false;
  if (!set_blocking(connection.fd(), Blocking::no)) return false;

  if (::connect(connection.fd(), first->ai_addr, first->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_until_connected(connection.fd(), timeout, stop)) return false;
  }
  return set_blocking(connection.fd(), Blocking::yes);
}

std::optional<std::string> system_proxy(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace tavro::platform
