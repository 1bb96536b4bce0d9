#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/posix/os_error.h"

namespace tavro::platform {

namespace {

constexpr const char* kLockName = "lock";
constexpr const char* kSocketName = "socket";
// The one byte a holder answers with when it took the request.
constexpr char kTaken = 'A';
// How long a later start waits for the holder's answer; the holder gives
// its main thread less than this to present the window.
constexpr int kAnswerMillis = 3000;
constexpr auto kRetryEvery = std::chrono::milliseconds(50);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The folder of the instance: in the user's runtime folder where there is
// one, else in the temporary folder under a name that carries the user's id.
// Either way it must be a real folder of this user's that nobody else may
// enter; one that is not is never used.
Result<int> open_folder(std::string_view identifier, std::filesystem::path& folder) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return fail("the identifier is not a plain folder name");
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat status {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    folder = std::filesystem::path(runtime) / std::string(identifier);
  } else {
    folder = temporary_folder() /
             (std::string(identifier) + "-" + std::to_string(static_cast<long>(::geteuid())));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(error_at_path(posix::os_error_text(errno), folder));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(error_at_path(posix::os_error_text(errno), folder));
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    ::close(fd);
    return fail(error_at_path("the folder is not this user's alone", folder));
  }
  return fd;
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Asks the holder to present its window; true when it took the request.
bool ask_holder(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!socket_address(socket_path, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool taken = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    pollfd wait{fd, POLLIN, 0};
    char answer = 0;
    if (::poll(&wait, 1, kAnswerMillis) == 1 && ::recv(fd, &answer, 1, MSG_DONTWAIT) == 1) {
      taken = answer == kTaken;
    }
  }
  ::close(fd);
  return taken;
}

class PosixInstance final : public Instance {
 public:
  PosixInstance(int folder, int lock, int listener, std::filesystem::path socket_path)
      : folder_(folder), lock_(lock), listener_(listener), socket_path_(std::move(socket_path)) {}
  ~PosixInstance() override { release(); }

  void serve(Request request) override {
    if (listener_ < 0 || server_.joinable()) return;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    wake_read_ = pipe_ends[0];
    wake_write_ = pipe_ends[1];
    server_ = std::thread([this, request = std::move(request)] { answer(request); });
  }

  void stop_serving() override {
    if (server_.joinable()) {
      const char stop = 0;
      (void)!::write(wake_write_, &stop, 1);
      server_.join();
    }
    close_fd(wake_read_);
    close_fd(wake_write_);
    // The socket is removed while the lock is still held, so it can only be
    // this process's own.
    if (listener_ >= 0) ::unlinkat(folder_, kSocketName, 0);
    close_fd(listener_);
  }

  void release() override {
    stop_serving();
    close_fd(lock_);
    close_fd(folder_);
  }

 private:
  // The server thread: one asking process at a time, only this user's, and
  // nothing is read from it.
  void answer(const Request& request) {
    for (;;) {
      pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer < 0) continue;
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
          size == sizeof credentials && credentials.uid == ::geteuid() && request()) {
        (void)::send(peer, &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(peer);
    }
  }

  int folder_;
  int lock_;
  int listener_;
  std::filesystem::path socket_path_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread server_;
};

// Listens on the socket in `folder`, replacing whatever a former holder
// left there. Only the lock's holder calls this.
Result<int> listen_at(int folder, const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!socket_address(socket_path, address)) {
    return fail(error_at_path("the path is too long for a socket", socket_path));
  }
  ::unlinkat(folder, kSocketName, 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(error_at_path(posix::os_error_text(errno), socket_path));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(error_at_path(posix::os_error_text(code), socket_path));
  }
  return fd;
}

}  // namespace

Claim claim_instance(std::string_view identifier, std::chrono::milliseconds patience) {
  std::filesystem::path folder_path;
  auto folder = open_folder(identifier, folder_path);
  if (!folder) return InstanceUnavailable{folder.error()};
  int folder_fd = *folder;
  const std::filesystem::path lock_path = folder_path / kLockName;
  int lock = ::openat(folder_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) {
    const int code = errno;
    close_fd(folder_fd);
    return InstanceUnavailable{error_at_path(posix::os_error_text(code), lock_path)};
  }
  const std::filesystem::path socket_path = folder_path / kSocketName;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_at(folder_fd, socket_path);
      if (!listener) {
        close_fd(lock);
        close_fd(folder_fd);
        return InstanceUnavailable{listener.error()};
      }
      return std::make_unique<PosixInstance>(folder_fd, lock, *listener, socket_path);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int code = errno;
      close_fd(lock);
      close_fd(folder_fd);
      return InstanceUnavailable{error_at_path(posix::os_error_text(code), lock_path)};
    }
    if (ask_holder(socket_path)) {
      close_fd(lock);
      close_fd(folder_fd);
      return HandedOver{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close_fd(lock);
      close_fd(folder_fd);
      return InstanceUnavailable{
          error_at_path("another shell holds the instance and does not answer", folder_path),
          true};
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace tavro::platform
