#include "framework/gtk/web_sandbox.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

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
  g_autoptr(GError) error = nullptr;
  GSubprocess* trial =
      g_subprocess_newv(argv,
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_PIPE),
                        &error);
  if (!trial) return SandboxCheck(cannot_start(error->message).take_error());
  return SandboxCheck(trial);
}

SandboxCheck::SandboxCheck(SandboxCheck&& other) noexcept
    : decided_(other.decided_),
      failure_(std::move(other.failure_)),
      trial_(std::exchange(other.trial_, nullptr)) {}

SandboxCheck::~SandboxCheck() {
  if (!trial_) return;
  // Not waited for: it ends within milliseconds, and the shell with it.
  g_subprocess_force_exit(trial_);
  g_object_unref(trial_);
}

Result<WebSandbox> SandboxCheck::finish() {
  if (trial_) {
    g_autofree char* errors = nullptr;
    g_autoptr(GError) error = nullptr;
    const bool ended =
        g_subprocess_communicate_utf8(trial_, nullptr, nullptr, nullptr, &errors, &error);
    const bool succeeded = ended && g_subprocess_get_successful(trial_);
    g_clear_object(&trial_);
    if (succeeded) {
      decided_ = WebSandbox::on;
    } else if (!ended) {
      failure_ = cannot_start(error->message).error();
    } else {
      const std::string reason = last_line(errors);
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
