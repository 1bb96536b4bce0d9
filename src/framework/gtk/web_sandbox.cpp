#include "framework/gtk/web_sandbox.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

// Makes the namespaces that the engine asks bubblewrap for, once, with the
// command the engine itself uses to find out whether bubblewrap works
// inside a container. It takes a few milliseconds.
Result<void> check_bubblewrap() {
  const char* argv[] = {kBubblewrap, "--ro-bind",     "/",    "/",    "--proc", "/proc", "--dev",
                        "/dev",      "--unshare-all", "true", nullptr};
  g_autofree char* errors = nullptr;
  g_autoptr(GError) error = nullptr;
  int status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                    nullptr, nullptr, &errors, &status, &error)) {
    return cannot_start(error->message);
  }
  if (g_spawn_check_wait_status(status, &error)) return {};
  std::string reason = last_line(errors);
  return cannot_start(reason.empty() ? std::string(error->message) : reason);
}

}  // namespace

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

Result<WebSandbox> check_web_sandbox() {
  // The engine takes any value but "0" as "off".
  const char* off = g_getenv(kSandboxOffVariable);
  if (off && std::strcmp(off, "0") != 0) return WebSandbox::off_for_debugging;
  // Inside a snap the engine leaves web content unsandboxed, whatever the
  // program asks.
  if (g_getenv("SNAP") && g_getenv("SNAP_NAME") && g_getenv("SNAP_REVISION")) {
    return fail(cannot_start("o motor web não isola o conteúdo dentro de um snap").error());
  }
  if (auto bus = check_session_bus(); !bus) return fail(bus.error());
  if (auto bubblewrap = check_bubblewrap(); !bubblewrap) return fail(bubblewrap.error());
  return WebSandbox::on;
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
