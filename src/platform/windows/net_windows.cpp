#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/address_text.h"
#include "platform/net.h"

namespace tavro::platform {

namespace {

// Windows Sockets is started once for the life of the process, on first use,
// and never shut down: probes may run on several threads at once.
bool winsock_started() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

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
  explicit Socket(SOCKET handle) : handle_(handle) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (handle_ != INVALID_SOCKET) ::closesocket(handle_);
  }
  SOCKET handle() const { return handle_; }

 private:
  SOCKET handle_;
};

bool set_non_blocking(SOCKET handle, bool non_blocking) {
  u_long mode = non_blocking ? 1 : 0;
  return ::ioctlsocket(handle, FIONBIO, &mode) == 0;
}

// Waits until the connection started on `handle` completes or fails, for at
// most `timeout`. Windows reports a refused connection only in the exception
// set, never as writable: without watching that set a refused port would take
// the whole time-out instead of answering at once.
bool wait_until_connected(SOCKET handle, std::chrono::seconds timeout) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(handle, &writable);
  FD_SET(handle, &failed);
  timeval limit{};
  limit.tv_sec = static_cast<long>(timeout.count());
  // The first argument is ignored by Windows Sockets.
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready <= 0) return false;
  int pending = 0;
  int length = sizeof pending;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0 ||
      pending != 0) {
    return false;
  }
  return FD_ISSET(handle, &writable) != 0 && FD_ISSET(handle, &failed) == 0;
}

}  // namespace

bool tcp_connect_first_address(const std::string& address_text, std::chrono::seconds timeout) {
  const auto address = detail::split_address(address_text);
  if (!address) return false;
  if (!winsock_started()) return false;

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

  // Not inherited by processes this one starts (an installer, a restart).
  const Socket connection(::WSASocketW(first->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (connection.handle() == INVALID_SOCKET) return false;
  if (!set_non_blocking(connection.handle(), true)) return false;

  if (::connect(connection.handle(), first->ai_addr, static_cast<int>(first->ai_addrlen)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (!wait_until_connected(connection.handle(), timeout)) return false;
  }
  return set_non_blocking(connection.handle(), false);
}

}  // namespace tavro::platform
