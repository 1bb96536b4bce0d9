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

// Turns the sandbox on for `context`, before its first web process, with the
// content extension's folder visible inside it, read only. Answers whether
// the engine runs its web processes sandboxed after all.
bool enable_web_sandbox(WebKitWebContext* context,
                        const std::optional<std::filesystem::path>& extension_folder);

}  // namespace tavro::fw::gtk
