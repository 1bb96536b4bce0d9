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

}  // namespace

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

bool enable_web_sandbox(WebKitWebContext* context,
                        const std::optional<std::filesystem::path>& extension_folder) {
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (extension_folder) {
    webkit_web_context_add_path_to_sandbox(context, extension_folder->c_str(), TRUE);
  }
  return webkit_web_context_get_sandbox_enabled(context);
}

}  // namespace tavro::fw::gtk
