#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "platform/posix/os_error.h"
#include "platform/process.h"

extern char** environ;

namespace tavro::platform {

namespace {

// Owns the spawn settings so they are destroyed on every path.
class SpawnSettings {
 public:
  SpawnSettings() {
    initialised_ = ::posix_spawn_file_actions_init(&actions_) == 0 &&
                   ::posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  bool initialised() const { return initialised_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool initialised_ = false;
};

}  // namespace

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

// The child is started with posix_spawn and reaped by a detached thread that
// waits for that one process id. Ignoring SIGCHLD would change the behaviour
// of every other child this process waits for (the web engine's helpers, the
// opener), and a double fork would call fork in a process full of threads;
// waiting for the one pid touches neither.
Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  SpawnSettings settings;
  if (!settings.initialised()) return fail(posix::os_error_text(ENOMEM));

  // Only standard input, output and error are handed on: descriptors that
  // lack close-on-exec (sockets, pipes of libraries) must not outlive us in
  // the new instance.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(settings.actions(), 3); rc != 0) {
    return fail(posix::os_error_text(rc));
  }
  // The new process starts with the signal state of a fresh program, not
  // with whatever this one blocks or ignores.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  ::posix_spawnattr_setsigmask(settings.attributes(), &no_signals);
  ::posix_spawnattr_setsigdefault(settings.attributes(), &all_signals);
  ::posix_spawnattr_setflags(settings.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(),
                                   argv.data(), environ);
      rc != 0) {
    return fail(posix::os_error_text(rc));
  }

  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped when this process ends; it runs
    // all the same, so the start still succeeded.
  }
  return {};
}

}  // namespace tavro::platform
