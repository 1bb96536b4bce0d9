#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "core/stop.h"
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

// A Windows event for the stop: set once a stop is requested, so that the
// wait for a connection can watch it beside the socket's own event.
class StopEvent {
 public:
  explicit StopEvent(const StopToken& stop)
      : event_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)}, wake_(stop, Wake{event_.handle}) {}
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  HANDLE handle() const { return event_.handle; }

 private:
  struct Event {
    HANDLE handle;
    ~Event() {
      if (handle != nullptr) ::CloseHandle(handle);
    }
  };
  struct Wake {
    HANDLE event;
    void operator()() const {
      if (event != nullptr) ::SetEvent(event);
    }
  };
  // Members go in reverse order: the callback first, which waits for a stop
  // that is running it on another thread, and only then the event.
  Event event_;
  StopCallback wake_;
};

// Connects `handle` to `target`, waiting for the handshake at most `timeout`,
// or until `stop` is requested. The socket reports the end of the attempt (a
// refusal too) as FD_CONNECT on an event of its own; the event is selected
// before the attempt starts, so that no outcome comes too early to be seen.
// Selecting an event makes the socket non-blocking.
bool connect_within(SOCKET handle, const addrinfo& target, std::chrono::seconds timeout,
                    const StopToken& stop) {
  const WSAEVENT connected = ::WSACreateEvent();
  if (connected == WSA_INVALID_EVENT) return false;
  const StopEvent stopped(stop);
  bool done = false;
  if (stopped.handle() != nullptr && ::WSAEventSelect(handle, connected, FD_CONNECT) == 0) {
    if (::connect(handle, target.ai_addr, static_cast<int>(target.ai_addrlen)) == 0) {
      done = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      const HANDLE events[2] = {connected, stopped.handle()};
      const DWORD limit = static_cast<DWORD>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      if (!stop.stop_requested() &&
          ::WaitForMultipleObjects(2, events, FALSE, limit) == WAIT_OBJECT_0) {
        WSANETWORKEVENTS happened{};
        done = ::WSAEnumNetworkEvents(handle, connected, &happened) == 0 &&
               (happened.lNetworkEvents & FD_CONNECT) != 0 &&
               happened.iErrorCode[FD_CONNECT_BIT] == 0;
      }
    }
    // The socket may only be made blocking again without an event selected.
    ::WSAEventSelect(handle, nullptr, 0);
  }
  ::WSACloseEvent(connected);
  return done;
}

}  // namespace

bool tcp_connect_first_address(const std::string& address_text, std::chrono::seconds timeout,
                               const StopToken& stop) {
  const auto address = detail::split_address(address_text);
  if (!address || stop.stop_requested()) return false;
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
  if (first == nullptr || stop.stop_requested()) return false;

  // Not inherited by processes this one starts (an installer, a restart).
  const Socket connection(::WSASocketW(first->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (connection.handle() == INVALID_SOCKET) return false;
  if (!connect_within(connection.handle(), *first, timeout, stop)) return false;
  return set_non_blocking(connection.handle(), false);
}

}  // namespace tavro::platform
