// The reachability probe on Windows Sockets, run under Wine against
// loopback sockets of its own.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/probe.h"
#include "platform/net.h"

namespace tavro {
namespace {

// A loopback IPv4 socket on a free port; listening only when asked, and a
// bound socket that does not listen refuses connections.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    handle_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(handle_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        (!listening || ::listen(handle_, 4) == 0)) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LoopbackSocket() {
    if (handle_ != INVALID_SOCKET) ::closesocket(handle_);
    if (started_) ::WSACleanup();
  }
  int port() const { return port_; }

 private:
  bool started_ = false;
  SOCKET handle_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST(WindowsProbe, ListenerOnLoopbackIsReachable) {
  const LoopbackSocket listener(true);
  ASSERT_NE(listener.port(), 0);
  EXPECT_TRUE(probe("http://127.0.0.1:" + std::to_string(listener.port())));
}

TEST(WindowsProbe, UnreachableOriginsGiveFalse) {
  const LoopbackSocket closed(false);
  ASSERT_NE(closed.port(), 0);
  const std::string cases[] = {
      "127.0.0.1:" + std::to_string(closed.port()),  // no "://"
      "https://host.invalid",                        // never resolves
      "https://127.0.0.1:" + std::to_string(closed.port()),
  };
  for (const std::string& origin : cases) EXPECT_FALSE(probe(origin)) << origin;
}

// Windows tells of a refused connection only in select's exception set. A
// probe that watched just the writable set would sit out its whole time-out,
// here an hour, so an answer within a generous bound shows the set is read.
TEST(WindowsProbe, RefusedConnectionAnswersWithoutWaitingForTheTimeOut) {
  const LoopbackSocket closed(false);
  ASSERT_NE(closed.port(), 0);
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  std::thread([answer, port = closed.port()] {
    answer->set_value(platform::tcp_connect_first_address("127.0.0.1:" + std::to_string(port),
                                                          std::chrono::hours(1)));
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace tavro
