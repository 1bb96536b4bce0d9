#pragma once

// The application builder and the handle every hook and background task holds.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/backend.h"
#include "framework/bridge/channels.h"
#include "framework/bridge/event_bus.h"
#include "framework/bridge/invoke.h"
#include "framework/bridge/resources.h"
#include "framework/context.h"
#include "framework/plugin.h"
#include "framework/runtime.h"

namespace tavro::platform {
class Instance;
}

namespace tavro::fw {

struct AppState;

// The exit code of an event loop that ends for a restart.
inline constexpr int kRestartExitCode = 2147483647;

// A cheap, copyable handle to the running application. Safe to use from any
// thread unless a method says otherwise.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // A reference that does not keep the application alive, for what may wait
  // long on the main thread (a dialog's answer).
  class Weak {
   public:
    std::optional<AppHandle> lock() const;

   private:
    friend class AppHandle;
    std::weak_ptr<AppState> state_;
  };
  Weak weak() const;

  const Context& context() const;
  Runtime& runtime() const;
  Backend& backend() const;

  // Sends `event` to the shell's listeners and to every page that listens.
  void emit(std::string_view event, const Json& payload) const;
  // The same, but only pages of the web view `target` are reached.
  void emit_to(std::string_view target, std::string_view event, const Json& payload) const;
  EventId listen(std::string event, EventHandler handler) const;
  void unlisten(EventId id) const;
  EventBus& events() const;
  // The pages' channels and the windows' resources; both forget a page when
  // it goes away.
  ChannelHub& channels() const;
  ResourceTable& resources() const;

  // Runs `task` on the main thread (at once when called there).
  void run_on_main_thread(std::function<void()> task) const;

  // Main thread only.
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) const;
  std::shared_ptr<Window> window(std::string_view label) const;

  // Asks the event loop to end; the process exits with `code`.
  void exit(int code) const;
  // Ends the event loop and starts the program again with the same
  // arguments once it has ended. When the loop can no longer be asked (its
  // exit path has already gone past the restart, the exit clean-up done),
  // the new start is made at once from the calling thread, and the process
  // ends (restart_process()).
  void restart() const;

  // The exit clean-up, for a process that is about to end without the
  // loop's own end (an installer takes over): later starts are no longer
  // answered, the windows are closed, so that the engine ends the processes
  // that served them, and the engine finishes what it keeps on disk. Done on
  // the main thread, once; from another thread this waits until the main
  // thread has done it, for 10 s at most. Once the loop has ended, its exit
  // path does the same, and this does nothing.
  void exit_cleanup() const;

  // The names of the registered plug-ins, built-in services first, in the
  // order they were registered.
  std::vector<std::string> plugin_names() const;
  // The registered plug-in `name`, or null.
  Plugin* plugin(std::string_view name) const;

 private:
  std::shared_ptr<AppState> state_;
};

// Starts the program again with the same arguments and ends this process at
// once with exit code 0: a restart where the event loop has no say (any more).
[[noreturn]] void restart_process();

// Decides what the shell does with a page call that no plug-in takes (its
// own commands). Returns false for a name it does not know.
using CommandHandler = std::function<bool(Invoke& call, const AppHandle& app)>;
using SetupHook = std::function<Result<void>(const AppHandle& app)>;

class App {
 public:
  App(App&&) noexcept = default;
  App& operator=(App&& other) noexcept;
  // Shuts the application down.
  ~App();

  // Runs the event loop and shuts down once it has ended; returns the
  // process's exit code.
  int run();
  // Ends the background work: the runtime's threads are stopped and joined,
  // and no task starts after it (a page call that would need one is answered
  // at once). Handles may outlive it; dropping the last one afterwards, on
  // any thread, only frees memory. Safe to call more than once.
  void shutdown();
  AppHandle handle() const { return AppHandle(state_); }
  // Keeps the application's instance while it runs: later starts that ask
  // it get the windows presented, until the loop ends. It is given up
  // before a restart starts the next process.
  void hold_instance(std::unique_ptr<platform::Instance> instance);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<AppState> state_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  // The shell's command `command` reads its argument `key` as base64 and
  // takes it with take_decoded() when the bridge decoded it on the way.
  Builder& decoded_argument(std::string command, std::string key);

  // Registers the built-in services, hands each plug-in its settings and
  // connects the backend. Fails when a plug-in cannot read its settings.
  Result<App> build(std::shared_ptr<const Context> context, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  SetupHook setup_;
  std::set<std::pair<std::string, std::string>, std::less<>> decoded_arguments_;
};

}  // namespace tavro::fw
