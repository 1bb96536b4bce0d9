#include "framework/gtk/web_sandbox.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/spawn.h"

extern char** environ;

namespace tavro::fw::gtk {

namespace {

// Where the engine looks for bubblewrap: a path fixed when the engine was
// built, not a search of PATH.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// The last line that bubblewrap wrote, which is its reason, kept short.
std::string last_line(const char* text) {
  std::string_view rest = text ? text : "";
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) {
    rest.remove_suffix(1);
  }
  const std::size_t newline = rest.find_last_of('\n');
  if (newline != std::string_view::npos) rest.remove_prefix(newline + 1);
  constexpr std::size_t kMost = 300;
  return std::string(rest.substr(0, kMost));
}

Result<void> cannot_start(const std::string& reason) {
  return fail("o isolamento do conteúdo web não pôde ser iniciado: " + reason);
}

// The folder of the D-Bus socket that a session bus address names, as the
// engine binds it into the sandbox of its D-Bus proxy; none for an address
// that names no socket file (an abstract socket, a TCP bus).
std::optional<std::string> bus_socket_folder(std::string_view address) {
  // The engine reads the first "path=" of the whole address, as far as the
  // next comma, and binds the folder that holds it.
  if (!address.starts_with("unix:")) return std::nullopt;
  const std::size_t key = address.find("path=");
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view path = address.substr(key + 5);
  path = path.substr(0, path.find(','));
  if (path.empty()) return std::nullopt;
  g_autofree char* folder = g_path_get_dirname(std::string(path).c_str());
  return std::string(folder);
}

// The engine starts its D-Bus proxy under bubblewrap with the folder of the
// session bus's socket bound into it; a folder that is gone stops the proxy,
// and the engine ends the program.
Result<void> check_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return {};
  const auto folder = bus_socket_folder(address);
  if (!folder) return {};
  GStatBuf info;
  int error = 0;
  if (g_stat(folder->c_str(), &info) != 0) {
    error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
  }
  if (error == 0) return {};
  return cannot_start(
      "a pasta do barramento de sessão D-Bus (DBUS_SESSION_BUS_ADDRESS) não pode "
      "ser usada: " +
      *folder + ": " + g_strerror(error));
}

constexpr const char* kRegistryVariables[] = {"GST_REGISTRY_1_0", "GST_REGISTRY"};
constexpr const char* kRegistryFolderName = "gstreamer-1.0";
constexpr const char* kRegistryFileName = "registry.bin";
// Under a device no folder, and so no file, can ever be made.
constexpr const char* kNoRegistry = "/dev/null/gstreamer-registry.bin";

// The user's own values, as the shell was started with them.
struct UserValue {
  std::string name;
  std::optional<std::string> value;
};
std::vector<UserValue>& user_values() {
  static std::vector<UserValue> values;
  return values;
}

// A folder, not a link to one, that this user owns.
bool own_folder(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid();
}

// An empty registry file, or the one there, when it is a plain file of this
// user's own; anything else in its place (a web process may have put it
// there) is removed first: the registry is only a cache.
bool own_registry_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat status {};
      const bool plain =
          ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
      ::close(fd);
      if (plain) return true;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  return false;
}

std::string registry_path(const std::optional<std::filesystem::path>& cache_folder) {
  if (!cache_folder || !own_folder(*cache_folder)) return kNoRegistry;
  const std::filesystem::path folder = *cache_folder / kRegistryFolderName;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return kNoRegistry;
  if (!own_folder(folder) || ::chmod(folder.c_str(), 0700) != 0) return kNoRegistry;
  const std::filesystem::path file = folder / kRegistryFileName;
  if (!own_registry_file(file)) return kNoRegistry;
  return file.string();
}

}  // namespace

void place_media_registry(const std::optional<std::filesystem::path>& cache_folder) {
  const std::string path = registry_path(cache_folder);
  if (user_values().empty()) {
    for (const char* name : kRegistryVariables) {
      // A shell that this one restarts from passes on its own value, which
      // is none of the user's.
      const char* value = g_getenv(name);
      const bool users = value && path != value && std::strcmp(value, kNoRegistry) != 0;
      user_values().push_back({name, users ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  for (const char* name : kRegistryVariables) g_setenv(name, path.c_str(), TRUE);
}

void restore_user_environment(GAppLaunchContext* launch) {
  for (const UserValue& user : user_values()) {
    if (user.value) {
      g_app_launch_context_setenv(launch, user.name.c_str(), user.value->c_str());
    } else {
      g_app_launch_context_unsetenv(launch, user.name.c_str());
    }
  }
}

SandboxCheck SandboxCheck::start() {
  // The engine takes any value but "0" as "off".
  const char* off = g_getenv(kSandboxOffVariable);
  if (off && std::strcmp(off, "0") != 0) return SandboxCheck(WebSandbox::off_for_debugging);
  // Inside a snap the engine leaves web content unsandboxed, whatever the
  // program asks.
  if (g_getenv("SNAP") && g_getenv("SNAP_NAME") && g_getenv("SNAP_REVISION")) {
    return SandboxCheck(
        cannot_start("o motor web não isola o conteúdo dentro de um snap").take_error());
  }
  if (auto bus = check_session_bus(); !bus) return SandboxCheck(std::move(bus).take_error());
  // The namespaces that the engine asks bubblewrap for, made once, with the
  // command the engine itself uses to find out whether bubblewrap works
  // inside a container.
  const char* argv[] = {kBubblewrap, "--ro-bind",     "/",    "/",    "--proc", "/proc", "--dev",
                        "/dev",      "--unshare-all", "true", nullptr};
  // Started without copying this process: a fork of it, with the libraries
  // it has mapped by now, costs the main thread milliseconds on its way to
  // the window. Bubblewrap gets no input, its output goes nowhere, its errors
  // come back through a pipe, and nothing else of this process goes with it.
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0)
    return SandboxCheck(cannot_start(g_strerror(errno)).take_error());
  platform::posix::SpawnSettings settings;
  int rc = settings.initialised() ? 0 : ENOMEM;
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addopen(settings.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addopen(settings.actions(), 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(settings.actions(), errors[1], 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(settings.actions(), 3);
  if (rc == 0) rc = settings.reset_signals();
  pid_t trial = -1;
  if (rc == 0) {
    rc = ::posix_spawn(&trial, kBubblewrap, settings.actions(), settings.attributes(),
                       const_cast<char**>(argv), environ);
  }
  ::close(errors[1]);
  if (rc != 0) {
    ::close(errors[0]);
    return SandboxCheck(
        cannot_start(std::string(kBubblewrap) + ": " + g_strerror(rc)).take_error());
  }
  return SandboxCheck(trial, errors[0]);
}

SandboxCheck::SandboxCheck(SandboxCheck&& other) noexcept
    : decided_(other.decided_),
      failure_(std::move(other.failure_)),
      trial_(std::exchange(other.trial_, -1)),
      trial_errors_(std::exchange(other.trial_errors_, -1)) {}

SandboxCheck::~SandboxCheck() {
  if (trial_ < 0) return;
  // A start that ended before asking: bubblewrap ends with it.
  ::kill(trial_, SIGKILL);
  while (::waitpid(trial_, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(trial_errors_);
}

Result<WebSandbox> SandboxCheck::finish() {
  if (trial_ >= 0) {
    // Its reason is a line; more than this is not read into memory.
    constexpr std::size_t kMostErrors = 64 * 1024;
    std::string errors;
    char buffer[1024];
    for (;;) {
      const ssize_t got = ::read(trial_errors_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (errors.size() < kMostErrors) errors.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(std::exchange(trial_errors_, -1));
    int status = 0;
    pid_t ended = -1;
    while ((ended = ::waitpid(trial_, &status, 0)) < 0 && errno == EINTR) {
    }
    const int wait_error = ended < 0 ? errno : 0;
    trial_ = -1;
    if (wait_error != 0) {
      failure_ = cannot_start(g_strerror(wait_error)).error();
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      decided_ = WebSandbox::on;
    } else {
      const std::string reason = last_line(errors.c_str());
      failure_ =
          cannot_start(reason.empty() ? "bubblewrap não conseguiu criar o isolamento" : reason)
              .error();
    }
  }
  if (decided_) return *decided_;
  return fail(failure_);
}

Result<void> enable_web_sandbox(WebKitWebContext* context,
                                const std::optional<std::filesystem::path>& extension_folder) {
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (extension_folder) {
    webkit_web_context_add_path_to_sandbox(context, extension_folder->c_str(), TRUE);
  }
  if (!webkit_web_context_get_sandbox_enabled(context)) {
    return cannot_start("o motor web recusou o isolamento");
  }
  return {};
}

}  // namespace tavro::fw::gtk
