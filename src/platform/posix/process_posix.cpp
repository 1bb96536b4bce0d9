#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/posix/argv.h"
#include "platform/posix/os_error.h"
#include "platform/posix/spawn.h"
#include "platform/process.h"

extern char** environ;

namespace tavro::platform {

Result<std::filesystem::path> current_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(posix::os_error_text(error.value()));
  // When the file was replaced while running (a package update installs the
  // new version under the same name), the kernel appends " (deleted)"; the
  // program now at the original path is the one to start again.
  constexpr std::string_view deleted = " (deleted)";
  const std::string& text = path.native();
  if (text.ends_with(deleted) && !std::filesystem::exists(path, error)) {
    path = text.substr(0, text.size() - deleted.size());
  }
  return path;
}

namespace {

// An address inside the main program's first loaded segment. The dynamic
// loader lists the main program first, whether the kernel started it or the
// loader, started by name, loaded it itself.
std::optional<std::uintptr_t> main_program_address() {
  std::optional<std::uintptr_t> address;
  ::dl_iterate_phdr(
      +[](struct dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* found = static_cast<std::optional<std::uintptr_t>*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            *found = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            break;
          }
        }
        return 1;  // the first object only
      },
      &address);
  return address;
}

struct MappedFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

// The file mapped at `address`, as the kernel lists the process's mappings.
std::optional<MappedFile> mapped_file_at(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintmax_t start = 0, end = 0, offset = 0, inode = 0;
    unsigned major_number = 0, minor_number = 0;
    char permissions[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%jx-%jx %4s %jx %x:%x %ju %n", &start, &end, permissions,
                    &offset, &major_number, &minor_number, &inode, &path_at) < 7) {
      continue;
    }
    if (address < start || address >= end) continue;
    if (inode == 0 || path_at <= 0 || static_cast<std::size_t>(path_at) >= line.size()) {
      return std::nullopt;
    }
    return MappedFile{makedev(major_number, minor_number), static_cast<ino_t>(inode),
                      line.substr(static_cast<std::size_t>(path_at))};
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> running_program() {
  const auto address = main_program_address();
  const auto mapped = address ? mapped_file_at(*address) : std::nullopt;
  if (!mapped) return fail("the file of the running program cannot be found");
  // The listed path is where the file is now (a removed file's gets
  // " (deleted)" added). It counts only while it leads to the file that was
  // mapped. A stacked file system (overlayfs) maps the file beneath and lists
  // that one's device and inode: there the program the kernel started, when
  // it is this one, vouches for the path instead.
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  struct stat now {};
  struct stat started {};
  std::error_code unread;
  const bool found =
      ::stat(mapped->path.c_str(), &now) == 0 &&
      ((now.st_dev == mapped->device && now.st_ino == mapped->inode) ||
       (std::filesystem::read_symlink("/proc/self/exe", unread).native() == mapped->path &&
        ::stat("/proc/self/exe", &started) == 0 && same(now, started)));
  if (!found) {
    return fail(error_at_path("the file of the running program has been replaced or removed",
                              mapped->path));
  }
  return std::filesystem::path(mapped->path);
}

std::vector<std::string> current_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Each argument ends with a NUL byte; an empty argument is an empty run.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    arguments.emplace_back(content, start, end - start);
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

namespace {

// Waits for the children that spawn_detached started, so that none stays
// behind as a zombie: one thread watches every child's process descriptor
// (and a descriptor that wakes it for a new child or the end), reaps the
// ones that ended, and ends itself once no child is left. Ignoring SIGCHLD
// would change the behaviour of every other child this process waits for
// (the web engine's helpers, the opener), and a double fork would call fork
// in a process full of threads; waiting for the one pid touches neither.
class Reaper {
 public:
  static Reaper& get() {
    // Never destroyed: the thread may still need it while statics go.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  // False when the child cannot be watched (it is then reaped by whoever
  // inherits it once this process ends).
  bool watch(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    std::lock_guard lock(mutex_);
    if (stopped_ || wake_ < 0) {
      ::close(pidfd);
      return false;
    }
    arrived_.push_back({pid, pidfd});
    if (!running_) {
      // A thread that found nothing left has ended, or is about to.
      if (thread_.joinable()) thread_.join();
      try {
        thread_ = std::thread([this] { reap(); });
      } catch (const std::system_error&) {
        arrived_.pop_back();
        ::close(pidfd);
        return false;
      }
      running_ = true;
    }
    (void)::eventfd_write(wake_, 1);
    return true;
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      thread = std::move(thread_);
      if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void reap() {
    std::vector<Child> children;
    std::vector<pollfd> watched;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        children.insert(children.end(), arrived_.begin(), arrived_.end());
        arrived_.clear();
        if (stopped_ || children.empty()) {
          running_ = false;
          break;
        }
      }
      watched.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Child& child : children) watched.push_back({child.pidfd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      eventfd_t ignored = 0;
      if (watched[0].revents != 0) (void)::eventfd_read(wake_, &ignored);
      for (std::size_t i = children.size(); i-- > 0;) {
        if (watched[i + 1].revents == 0) continue;
        while (::waitpid(children[i].pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(children[i].pidfd);
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // Stopped: what still runs is left to whoever inherits it.
    for (const Child& child : children) ::close(child.pidfd);
  }

  std::mutex mutex_;
  std::vector<Child> arrived_;
  std::thread thread_;
  bool running_ = false;
  bool stopped_ = false;
  const int wake_;
};

}  // namespace

void stop_reaping_children() {
  Reaper::get().stop();
}

namespace {

// Starts `path` with `argv` as a child of its own, reaped by the reaper's
// thread. The child inherits standard input, output and error and, when
// `image` is one, the memory file it is started from, which is closed on its
// exec.
Result<void> spawn_reaped(const char* path, const std::vector<char*>& argv, int image = -1) {
  posix::SpawnSettings settings;
  if (!settings.initialised()) return fail(posix::os_error_text(ENOMEM));

  // Only standard input, output and error are handed on: descriptors that
  // lack close-on-exec (sockets, pipes of libraries) must not outlive us in
  // the new instance. Closing a descriptor that is not open is no error.
  int rc = 0;
  for (int fd = 3; fd < image && rc == 0; ++fd) {
    rc = ::posix_spawn_file_actions_addclose(settings.actions(), fd);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addclosefrom_np(settings.actions(), image < 3 ? 3 : image + 1);
  }
  if (rc == 0) rc = settings.reset_signals();
  if (rc != 0) return fail(posix::os_error_text(rc));

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path, settings.actions(), settings.attributes(), argv.data(), environ);
  if (rc != 0) return fail(posix::os_error_text(rc));

  // A child that cannot be watched is reaped once this process ends; it
  // runs all the same, so the start still succeeded.
  (void)Reaper::get().watch(pid);
  return {};
}

// A sealed memory file holding `image`, closed on exec. Asked to be
// executable where the kernel would otherwise make memory files
// non-executable by default.
Result<int> image_file(std::span<const std::uint8_t> image, const std::string& name) {
#ifndef MFD_EXEC
  constexpr unsigned int MFD_EXEC = 0x10;
#endif
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // Kernels before 6.3 know no MFD_EXEC, and make every memory file
  // executable.
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(posix::os_error_text(errno));
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t wrote = ::write(fd, image.data() + written, image.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int code = wrote < 0 ? errno : EIO;
      ::close(fd);
      return fail(posix::os_error_text(code));
    }
    written += static_cast<std::size_t>(wrote);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(posix::os_error_text(code));
  }
  return fd;
}

}  // namespace

Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  return spawn_reaped(program.c_str(), posix::argv_of(program.c_str(), args));
}

Error exec_image(std::span<const std::uint8_t> image, const std::string& name,
                 const std::vector<std::string>& args) {
  auto fd = image_file(image, name);
  if (!fd) return fail(fd.error());
  const std::vector<char*> argv = posix::argv_of(name.c_str(), args);
  ::fexecve(*fd, argv.data(), environ);
  const int code = errno;
  ::close(*fd);
  return fail(posix::os_error_text(code));
}

Result<void> spawn_image_detached(std::span<const std::uint8_t> image, const std::string& name,
                                  const std::vector<std::string>& args) {
  auto fd = image_file(image, name);
  if (!fd) return fail(fd.error());
  // The child's copy of the descriptor, by the one path to it that an exec
  // takes.
  const std::string path = "/proc/self/fd/" + std::to_string(*fd);
  auto started = spawn_reaped(path.c_str(), posix::argv_of(name.c_str(), args), *fd);
  ::close(*fd);
  return started;
}

}  // namespace tavro::platform
