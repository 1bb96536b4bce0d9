#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/posix/argv.h"
#include "platform/posix/os_error.h"
#include "platform/posix/spawn.h"
#include "platform/trial.h"

extern char** environ;

namespace tavro::platform {

namespace {

constexpr const char* kChannelVariable = "TAVRO_TRIAL_FD";
constexpr const char* kWatchOverVariable = "TAVRO_TRIAL_OVER";
// The descriptor the child finds its channel on.
constexpr int kChildChannel = 3;

std::atomic<int> own_channel{-1};

// The termination signals a watcher passes on instead of ending by them:
// while it watches, the child is the shell the user sees.
sigset_t passed_on() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class PosixWatchedStart final : public WatchedStart {
 public:
  PosixWatchedStart(pid_t pid, int channel, int pidfd, int signals, sigset_t previous_mask)
      : pid_(pid),
        channel_(channel),
        pidfd_(pidfd),
        signals_(signals),
        previous_mask_(previous_mask),
        started_(std::chrono::steady_clock::now()) {}

  // A child still running stays what it is, a running shell.
  ~PosixWatchedStart() override { ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr); }

  TrialEnd watch(std::chrono::milliseconds deadline) override {
    const auto until = started_ + deadline;
    for (;;) {
      if (auto told = take_signs()) return *told;
      if (auto ended = reap(WNOHANG)) {
        // What it reported before it ended still counts.
        if (auto told = take_signs()) return *told;
        return *ended;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        ::kill(pid_, SIGKILL);
        (void)reap(0);
        return {TrialEnd::Kind::timed_out, 0};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      // Without a process descriptor (an old kernel) the child's end is
      // looked for every tenth of a second.
      if (pidfd_.get() < 0 && left > 100) left = 100;
      pollfd watched[3] = {
          {channel_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      if (::poll(watched, 3, static_cast<int>(left)) < 0) continue;
      if (watched[2].revents != 0) pass_on_signal();
    }
  }

  int wait() override {
    channel_.reset();
    for (;;) {
      if (reaped_) return status_;
      if (reap(WNOHANG)) continue;
      pollfd watched[2] = {{pidfd_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      if (::poll(watched, 2, pidfd_.get() < 0 ? 100 : -1) < 0) continue;
      if (watched[1].revents != 0) pass_on_signal();
    }
  }

 private:
  std::optional<TrialEnd> reap(int options) {
    if (reaped_) return TrialEnd{TrialEnd::Kind::exited, status_};
    int wait_status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &wait_status, options);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return std::nullopt;
    reaped_ = true;
    status_ = status_of(wait_status);
    if (WIFSIGNALED(wait_status)) return TrialEnd{TrialEnd::Kind::signalled, WTERMSIG(wait_status)};
    return TrialEnd{TrialEnd::Kind::exited, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1};
  }

  // Reads what has arrived on the channel; the end of the watching once
  // the signs so far settle it.
  std::optional<TrialEnd> take_signs() {
    while (channel_.get() >= 0) {
      char signs[64];
      const ssize_t got = ::read(channel_.get(), signs, sizeof signs);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) {
        // The child closed its end: only its end is still to come.
        channel_.reset();
        break;
      }
      for (ssize_t i = 0; i < got; ++i) {
        const auto sign = static_cast<TrialSign>(signs[i]);
        if (sign == TrialSign::revealed) revealed_ = true;
        if (sign == TrialSign::called) called_ = true;
        if (sign == TrialSign::handed_over) return TrialEnd{TrialEnd::Kind::handed_over, 0};
      }
      if (revealed_ && called_) return TrialEnd{TrialEnd::Kind::proven, 0};
    }
    return std::nullopt;
  }

  void pass_on_signal() {
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (!reaped_) ::kill(pid_, static_cast<int>(info.ssi_signo));
    }
  }

  pid_t pid_;
  Descriptor channel_;
  Descriptor pidfd_;
  Descriptor signals_;
  sigset_t previous_mask_;
  std::chrono::steady_clock::time_point started_;
  bool reaped_ = false;
  int status_ = 0;
  bool revealed_ = false;
  bool called_ = false;
};

}  // namespace

Result<std::unique_ptr<WatchedStart>> start_watched(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(posix::os_error_text(errno));
  }
  Descriptor ours(pair[0]);
  Descriptor theirs(pair[1]);
  // Only this end waits in poll; the child's stays as a program expects.
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);

  // The signals to pass on are taken from a descriptor instead of a
  // handler, blocked from here on; the child gets the mask of a fresh
  // program.
  const sigset_t passed = passed_on();
  sigset_t previous;
  if (::sigprocmask(SIG_BLOCK, &passed, &previous) != 0) return fail(posix::os_error_text(errno));
  const auto undo_mask = [&] { ::sigprocmask(SIG_SETMASK, &previous, nullptr); };
  Descriptor signals(::signalfd(-1, &passed, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) {
    const int code = errno;
    undo_mask();
    return fail(posix::os_error_text(code));
  }

  posix::SpawnSettings settings;
  if (!settings.initialised()) {
    undo_mask();
    return fail(posix::os_error_text(ENOMEM));
  }
  // The channel is the child's descriptor 3 (a dup2 onto itself clears
  // close-on-exec too); nothing else of ours goes over.
  int rc = ::posix_spawn_file_actions_adddup2(settings.actions(), theirs.get(), kChildChannel);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addclosefrom_np(settings.actions(), kChildChannel + 1);
  if (rc == 0) rc = settings.reset_signals();
  if (rc != 0) {
    undo_mask();
    return fail(posix::os_error_text(rc));
  }

  const std::vector<char*> argv = posix::argv_of(program.c_str(), args);
  std::string channel_entry = std::string(kChannelVariable) + "=" + std::to_string(kChildChannel);
  std::vector<char*> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, kChannelVariable, std::strlen(kChannelVariable)) == 0 &&
        (*entry)[std::strlen(kChannelVariable)] == '=') {
      continue;
    }
    env.push_back(*entry);
  }
  env.push_back(channel_entry.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(), argv.data(),
                     env.data());
  if (rc != 0) {
    undo_mask();
    return fail(posix::os_error_text(rc));
  }
  theirs.reset();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<WatchedStart>(
      new PosixWatchedStart(pid, ours.release(), pidfd, signals.release(), previous));
}

bool adopt_trial_channel() {
  const char* value = std::getenv(kChannelVariable);
  if (value == nullptr) return false;
  const std::string text = value;
  ::unsetenv(kChannelVariable);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd < 3) return false;
  // Only a socket counts: a variable left in the environment by someone
  // else must not make the shell write into whatever file has that number.
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  own_channel.store(fd);
  return true;
}

void set_watch_over() {
  ::setenv(kWatchOverVariable, "1", 1);
}

bool take_watch_over() {
  const bool marked = std::getenv(kWatchOverVariable) != nullptr;
  ::unsetenv(kWatchOverVariable);
  return marked;
}

void report_trial_sign(TrialSign sign) {
  const int fd = own_channel.load();
  if (fd < 0) return;
  const char byte = static_cast<char>(sign);
  // MSG_NOSIGNAL: a watcher that has gone must not end the shell.
  (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace tavro::platform
