#pragma once

// The engine's sandbox for web content: every web process runs under
// bubblewrap, in namespaces of its own, with a filtered D-Bus proxy, and
// sees of the user's files only what the engine and the shell bind into it.
//
// Where the sandbox cannot start, the engine does not say so: it ends the
// whole program when the first web process fails to launch (bubblewrap
// missing, no user namespaces, a session bus address whose folder is gone),
// and inside some containers it runs web content unsandboxed with one line
// of its own. The shell finds these out before any web process starts, and
// refuses to run rather than show a broken window or run unsandboxed in
// silence.

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace tavro::fw::gtk {

// The engine's own switch, the one way to run web content unsandboxed (for
// debugging only); the shell then says so at every start.
inline constexpr const char* kSandboxOffVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

enum class WebSandbox { on, off_for_debugging };

// Whether web content runs sandboxed on this machine: `on` once bubblewrap has
// shown that it can make the namespaces the engine asks for, the switch above
// for `off_for_debugging`, and otherwise the reason the sandbox cannot start.
// Bubblewrap's trial runs while the shell goes on with its start (it takes a
// few milliseconds); `finish` waits for it.
class SandboxCheck {
 public:
  static SandboxCheck start();
  Result<WebSandbox> finish();

  SandboxCheck(SandboxCheck&&) noexcept;
  SandboxCheck& operator=(SandboxCheck&&) = delete;
  ~SandboxCheck();

 private:
  explicit SandboxCheck(WebSandbox decided) : decided_(decided) {}
  explicit SandboxCheck(Error failed) : failure_(std::move(failed.text)) {}
  SandboxCheck(pid_t trial, int errors) : trial_(trial), trial_errors_(errors) {}

  // The answer once known: a state, or the reason the sandbox cannot start.
  std::optional<WebSandbox> decided_;
  std::string failure_;
  // Bubblewrap's process while it runs, and the pipe of its errors.
  pid_t trial_ = -1;
  int trial_errors_ = -1;
};

// The media framework keeps a registry of what its plug-ins offer, and the
// engine binds the folder that holds the registry into every web process,
// read-write, so that the registry can be kept up to date from there. Left
// to itself that folder is the user's whole cache folder (~/.cache): other
// programs' caches, and the shell's own HTTP cache, writable from any web
// process. Called before the web context exists, this puts the registry
// (GST_REGISTRY_1_0 and GST_REGISTRY) alone in a folder of the shell's own,
// `<cache folder>/gstreamer-1.0`, made for the user alone. Without a
// usable cache folder (`cache_folder` empty, or what is there is a link or
// not the user's own) the registry names a path where no file can ever
// be: the engine then binds nothing, and the media framework keeps its
// registry in memory. A value the user set is replaced for the shell's own
// processes: whatever folder it names would be bound into every web process,
// and the programs the shell starts for the user get it back
// (restore_user_environment).
void place_media_registry(const std::optional<std::filesystem::path>& cache_folder);

// Gives the programs that `launch` starts the environment the user started
// the shell with, as far as place_media_registry() changed it.
void restore_user_environment(GAppLaunchContext* launch);

// Turns the sandbox on for `context`, before its first web process, with the
// content extension's folder visible inside it, read only. Fails, with the
// same words as the check above, when the engine would run its web
// processes unsandboxed after all.
Result<void> enable_web_sandbox(WebKitWebContext* context,
                                const std::optional<std::filesystem::path>& extension_folder);

}  // namespace tavro::fw::gtk
