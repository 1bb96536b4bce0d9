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
#include "platform/posix/private_folder.h"

namespace tavro::platform {

namespace {

constexpr const char* kLockName = kInstanceFileNames[0].data();
constexpr const char* kSocketName = kInstanceFileNames[1].data();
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

// The socket in the folder open as `folder`, named through that descriptor:
// as short as a socket's address must be whatever the folder's own path,
// and always the folder that was checked. Without /proc, by the folder's
// path.
std::filesystem::path socket_in(int folder, const std::filesystem::path& folder_path) {
  const std::filesystem::path through =
      std::filesystem::path("/proc/self/fd") / std::to_string(folder);
  if (::access(through.c_str(), X_OK) != 0) return folder_path / kSocketName;
  return through / kSocketName;
}

// The lock file in the data folder. Only the user (or the administrator)
// can put anything there; a lock file of another owner's still locks, so
// that it cannot let two shells run, and is opened for reading when it
// cannot be for writing. What is not a plain file (a link, say) is not
// used, and `planted` says so: the start is refused rather than run beside
// another.
Result<int> open_lock(int folder, const std::filesystem::path& lock_path, bool& planted) {
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int lock = ::openat(folder, kLockName, O_RDWR | O_CREAT | flags, 0600);
  if (lock < 0 && errno == EACCES) lock = ::openat(folder, kLockName, O_RDONLY | flags);
  if (lock < 0) {
    planted = errno == ELOOP || errno == ENXIO || errno == EISDIR;
    return fail(error_at_path(posix::os_error_text(errno), lock_path));
  }
  struct stat status {};
  if (::fstat(lock, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(lock);
    planted = true;
    return fail(error_at_path("the lock is not a plain file", lock_path));
  }
  return lock;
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

Claim claim_instance(const std::filesystem::path& data_folder, std::chrono::milliseconds patience) {
  auto folder = posix::open_private_folder(data_folder);
  if (!folder) return InstanceUnavailable{folder.error()};
  int folder_fd = *folder;
  const std::filesystem::path lock_path = data_folder / kLockName;
  bool planted = false;
  auto opened = open_lock(folder_fd, lock_path, planted);
  if (!opened) {
    close_fd(folder_fd);
    return InstanceUnavailable{opened.error(), planted};
  }
  int lock = *opened;
  const std::filesystem::path socket_path = socket_in(folder_fd, data_folder);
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
          error_at_path("another shell holds the instance and does not answer", data_folder), true};
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace tavro::platform
