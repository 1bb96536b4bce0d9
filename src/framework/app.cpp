#include "framework/app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "core/base64.h"
#include "framework/builtins.h"
#include "framework/updater/watcher.h"
#include "platform/instance.h"
#include "platform/process.h"

namespace tavro::fw {

struct AppState {
  std::shared_ptr<const Context> context;
  std::unique_ptr<Backend> backend;
  Runtime runtime;
  std::vector<std::unique_ptr<Plugin>> plugins;  // built-in services first
  CommandHandler handler;
  SetupHook setup;
  EventBus bus;
  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  ResourceTable resources;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;  // main thread only
  // Set once the event loop has been asked to end: from then on the
  // application takes no hand-over from a later start.
  std::atomic<bool> ending{false};
  // Set once the event loop has returned.
  std::atomic<bool> loop_ended{false};
  // Main thread only: the windows have been closed for the process's end.
  bool cleaned_up = false;
  // A restart asked for, and whether the exit path has already gone past the
  // point where it starts the program again.
  std::mutex exit_mutex;
  bool restart_requested = false;
  bool exit_decided = false;
  std::unique_ptr<platform::Instance> instance;
  std::set<std::pair<std::string, std::string>, std::less<>> decoded_arguments;
  // The commands, by their full identifiers, that take a page channel.
  std::vector<std::string> channel_commands;
};

namespace {

void end_loop(AppState& state, int code) {
  state.ending = true;
  state.backend->exit(code);
}

// Closes what the process's end must not leave open, on the main thread and
// once: later starts are no longer answered, and the windows are closed, so
// that the engine lets the processes that served them go.
bool close_for_exit(AppState& state) {
  state.ending = true;
  if (state.cleaned_up) return false;
  state.cleaned_up = true;
  if (state.instance) state.instance->stop_serving();
  state.windows.clear();
  return true;
}

// How long the exit clean-up asked from another thread waits for the main
// thread.
constexpr auto kCleanupWithin = std::chrono::seconds(10);

// Starts the program again with the same arguments. A new version waiting
// for its first start is started by its watcher at once: starting this
// program again would load all of it only to become that watcher.
void start_again() {
  if (update::restart_into_candidate()) return;
  if (auto exe = platform::current_executable()) {
    (void)platform::spawn_detached(*exe, platform::current_arguments());
  }
}

// How long the instance's thread waits for the main thread to present the
// window before it leaves the asking start without an answer.
constexpr auto kPresentWithin = std::chrono::seconds(2);

// A later start asks this one to show itself: the visible windows are
// brought to the front. A window still hidden while the application starts
// shows itself when it is ready. Called on the main thread.
bool present(AppState& state) {
  if (state.ending) return false;
  for (auto& [label, window] : state.windows) {
    if (window->is_visible()) window->set_focus();
  }
  return true;
}

// The instance's thread hands each request to the main thread and waits for
// its answer. A loop that has ended never runs the task: no answer, and the
// asking start waits for this process to end instead.
platform::Instance::Request presenter(const std::weak_ptr<AppState>& weak) {
  return [weak]() {
    auto state = weak.lock();
    if (!state || state->ending) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = answer->get_future();
    state->backend->post([weak, answer] {
      auto alive = weak.lock();
      answer->set_value(alive && present(*alive));
    });
    state.reset();
    return answered.wait_for(kPresentWithin) == std::future_status::ready && answered.get();
  };
}

Plugin* find_plugin(AppState& state, std::string_view name) {
  for (auto& plugin : state.plugins) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

void reach_pages(const std::shared_ptr<AppState>& state, std::vector<PageListener> listeners,
                 std::string event, const Json& payload) {
  if (listeners.empty()) return;
  // Pages get the payload as JSON text and parse it themselves: text cannot
  // turn into anything but the value it describes ("__proto__" stays a key).
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::weak_ptr<AppState> weak = state;
  state->backend->post([weak, listeners = std::move(listeners), event = std::move(event),
                        text = std::move(text)]() mutable {
    auto alive = weak.lock();
    if (!alive) return;
    // Each web view sits in the window of the same label.
    std::map<std::string, PageEvent> by_webview;
    for (auto& listener : listeners) {
      auto& batch = by_webview[listener.webview];
      batch.listeners.push_back(std::move(listener));
    }
    for (auto& [label, batch] : by_webview) {
      auto it = alive->windows.find(label);
      if (it == alive->windows.end()) continue;
      batch.event = event;
      batch.payload = text;
      it->second->deliver_event(batch, [weak, label = label](std::vector<std::string> gone) {
        if (auto s = weak.lock()) s->bus.forget_documents(label, gone);
      });
    }
  });
}

// What belonged to the page a web view showed goes with it. Each web view
// sits in the window of the same label, so the label names both.
void forget_page(AppState& state, const std::string& label) {
  state.bus.forget_page(label);
  state.channels->forget_page(label);
  state.resources.forget_page(label);
}

// Puts the decoded arguments that the command did not declare back into its
// arguments as the text the page sent. The bridge only decodes canonical
// base64, so encoding the bytes again gives exactly that text.
Result<void> restore_undeclared(const AppState& state, Invoke& call) {
  for (auto it = call.decoded.begin(); it != call.decoded.end();) {
    if (state.decoded_arguments.contains(std::pair(call.command, it->first))) {
      ++it;
      continue;
    }
    auto bytes = it->second.read_all();
    if (!bytes) return fail("could not read the argument `" + it->first + "`: " + bytes.error());
    call.args[it->first] = base64::encode(*bytes);
    it = call.decoded.erase(it);
  }
  return {};
}

// The access check of a call, run by the transport before it reads the
// call's body and again here before the command runs. The bridge's own
// channel reads are admitted for the pages that a command taking a channel
// admits, and for no other: a page that no such command admits could only
// make the shell keep entries that nothing will ever open.
Result<void> admit(const AppState& state, std::string_view command, std::string_view window,
                   std::string_view webview, const PageOrigin& origin) {
  const GrantTable& grants = state.context->grants;
  if (command == kChannelFetchCommand) {
    for (const auto& taking : state.channel_commands) {
      if (check_access(grants, taking, window, webview, origin)) return {};
    }
    return access_refusal(command);
  }
  auto access = check_access(grants, command, window, webview, origin);
  if (!access) return std::move(access).take_error();
  return {};
}

// Every page call ends here, on the main thread: the access check first, then
// the plug-in or the shell's own handler.
void dispatch(const std::shared_ptr<AppState>& state, Invoke call) {
  AppHandle app(state);
  if (auto admitted = admit(*state, call.command, call.window, call.webview, call.origin);
      !admitted) {
    call.reply->reject(admitted.error());
    return;
  }
  if (auto restored = restore_undeclared(*state, call); !restored) {
    call.reply->reject(restored.error());
    return;
  }
  std::string_view id = call.command;
  if (id.starts_with("plugin:")) {
    std::string_view rest = id.substr(7);
    std::size_t bar = rest.find('|');
    std::string_view plugin_name = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    Plugin* plugin = find_plugin(*state, plugin_name);
    if (!plugin) {
      call.reply->reject("plugin " + std::string(plugin_name) + " not found");
      return;
    }
    if (!plugin->handle(command, call, app)) {
      call.reply->reject("Command " + call.command + " not found");
    }
    return;
  }
  if (!state->handler || !state->handler(call, app)) {
    call.reply->reject("Command " + call.command + " not found");
  }
}

}  // namespace

AppHandle::Weak AppHandle::weak() const {
  Weak weak;
  weak.state_ = state_;
  return weak;
}

std::optional<AppHandle> AppHandle::Weak::lock() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  return AppHandle(std::move(state));
}

const Context& AppHandle::context() const {
  return *state_->context;
}
Runtime& AppHandle::runtime() const {
  return state_->runtime;
}
Backend& AppHandle::backend() const {
  return *state_->backend;
}
EventBus& AppHandle::events() const {
  return state_->bus;
}
ChannelHub& AppHandle::channels() const {
  return *state_->channels;
}
ResourceTable& AppHandle::resources() const {
  return state_->resources;
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
  auto pages = state_->bus.dispatch(event, payload);
  reach_pages(state_, std::move(pages), std::string(event), payload);
}

void AppHandle::emit_to(std::string_view target, std::string_view event,
                        const Json& payload) const {
  auto pages = state_->bus.dispatch(event, payload, target);
  reach_pages(state_, std::move(pages), std::string(event), payload);
}

EventId AppHandle::listen(std::string event, EventHandler handler) const {
  return state_->bus.listen(std::move(event), std::move(handler));
}

void AppHandle::unlisten(EventId id) const {
  state_->bus.unlisten(id);
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (state_->backend->on_main_thread()) {
    task();
  } else {
    state_->backend->post(std::move(task));
  }
}

Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowSpec& spec) const {
  if (state_->windows.contains(spec.label)) {
    return fail("a window with label `" + spec.label + "` already exists");
  }
  auto window = state_->backend->create_window(spec);
  if (window) state_->windows.emplace(spec.label, *window);
  return window;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  auto it = state_->windows.find(label);
  return it == state_->windows.end() ? nullptr : it->second;
}

void AppHandle::exit(int code) const {
  end_loop(*state_, code);
}

void AppHandle::restart() const {
  {
    std::lock_guard lock(state_->exit_mutex);
    state_->restart_requested = true;
    if (!state_->exit_decided) {
      end_loop(*state_, kRestartExitCode);
      return;
    }
  }
  // The exit path has already run the exit clean-up and passed the restart.
  restart_process();
}

void AppHandle::exit_cleanup() const {
  if (state_->backend->on_main_thread()) {
    if (close_for_exit(*state_)) state_->backend->finish_engine();
    return;
  }
  if (state_->loop_ended) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // A task the loop drops unrun lets go of the promise, and the wait ends.
  state_->backend->post([weak = std::weak_ptr<AppState>(state_), done] {
    if (auto alive = weak.lock(); alive && close_for_exit(*alive)) alive->backend->finish_engine();
    done->set_value();
  });
  (void)finished.wait_for(kCleanupWithin);
}

void restart_process() {
  start_again();
  std::fflush(nullptr);
  std::_Exit(0);
}

std::vector<std::string> AppHandle::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : state_->plugins) names.emplace_back(plugin->name());
  return names;
}

Plugin* AppHandle::plugin(std::string_view name) const {
  return find_plugin(*state_, name);
}

void App::hold_instance(std::unique_ptr<platform::Instance> instance) {
  state_->instance = std::move(instance);
}

int App::run() {
  auto state = state_;
  AppHandle app(state);
  int code = state->backend->run([state, app] {
    if (state->instance) state->instance->serve(presenter(state));
    if (!state->setup) return;
    auto result = state->setup(app);
    if (!result) {
      std::fprintf(stderr, "tavro: a preparação da janela falhou: %s\n", result.error().c_str());
      end_loop(*state, 1);
    }
  });
  state->loop_ended = true;
  // Exit clean-up: windows go first so the engine can end its processes,
  // then the background work, so that no thread of ours is left when the
  // process ends.
  close_for_exit(*state);
  shutdown();
  // The instance is given up before a restart starts the next process, which
  // would otherwise find it held.
  if (state->instance) state->instance->release();
  bool restart = false;
  {
    std::lock_guard lock(state->exit_mutex);
    state->exit_decided = true;
    restart = state->restart_requested;
  }
  if (restart) {
    start_again();
    return 0;
  }
  return code;
}

App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

App::~App() {
  shutdown();
}

void App::shutdown() {
  if (!state_) return;
  state_->runtime.shutdown();
  platform::stop_reaping_children();
}

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::decoded_argument(std::string command, std::string key) {
  decoded_arguments_.emplace(std::move(command), std::move(key));
  return *this;
}

Result<App> Builder::build(std::shared_ptr<const Context> context,
                           std::unique_ptr<Backend> backend) {
  auto state = std::make_shared<AppState>();
  state->context = std::move(context);
  state->backend = std::move(backend);
  // A page reads its channel one batch at a time. A message that finds a
  // read waiting is answered from the main thread, so that the messages
  // sent before the main thread gets to it go in the same answer instead of
  // one round trip each.
  state->channels =
      std::make_shared<ChannelHub>([backend = state->backend.get()](std::function<void()> task) {
        backend->post(std::move(task));
      });
  state->handler = std::move(handler_);
  state->setup = std::move(setup_);
  state->decoded_arguments.insert(decoded_arguments_.begin(), decoded_arguments_.end());
  state->plugins = builtin_plugins();
  for (auto& plugin : plugins_) state->plugins.push_back(std::move(plugin));
  plugins_.clear();
  for (const auto& plugin : state->plugins) {
    for (std::string_view command : plugin->channel_commands()) {
      state->channel_commands.push_back("plugin:" + std::string(plugin->name()) + "|" +
                                        std::string(command));
    }
  }

  AppHandle app(state);
  for (auto& plugin : state->plugins) {
    const Json& settings = state->context->plugin_settings;
    auto member = settings.find(std::string(plugin->name()));
    static const Json kNone;
    auto ready = plugin->setup(app, member == settings.end() ? kNone : *member);
    if (!ready) {
      return fail("failed to set up plugin " + std::string(plugin->name()) + ": " + ready.error());
    }
  }

  std::weak_ptr<AppState> weak = state;
  auto wired = state->backend->wire({
      .invoke =
          [weak](Invoke call) {
            if (auto s = weak.lock()) dispatch(s, std::move(call));
          },
      .asset = [weak](std::string_view key) -> std::optional<std::string> {
        if (auto s = weak.lock()) return load_asset(*s->context, key);
        return std::nullopt;
      },
      .page_scripts = state->context->page_scripts,
      .private_scheme = state->context->private_scheme,
      .preconnect = state->context->preconnect,
      .data_name = state->context->identifier,
      .former_data_name = state->context->package.package_name,
      .admit = [weak](std::string_view command, const std::string& label,
                      const PageOrigin& origin) -> Result<void> {
        auto s = weak.lock();
        if (!s) return fail("the application is gone");
        return admit(*s, command, label, label, origin);
      },
      .callers =
          state->context->grants
              .callers(state->context->private_scheme + "://localhost", state->channel_commands)
              .to_text(),
      .may_hand_over =
          [weak](const std::string& label, const PageOrigin& origin) {
            auto s = weak.lock();
            if (!s) return false;
            for (const auto& [command, key] : s->decoded_arguments) {
              if (check_access(s->context->grants, command, label, label, origin)) return true;
            }
            return false;
          },
      .web_process_gone =
          [weak](const std::string& label) {
            if (auto s = weak.lock()) recover_web_process(AppHandle(s), label);
          },
      .page_loaded =
          [weak](const std::string& label) {
            if (auto s = weak.lock()) forget_page(*s, label);
          },
      .window_closed =
          [weak](const std::string& label) {
            auto s = weak.lock();
            if (!s) return;
            forget_page(*s, label);
            s->windows.erase(label);
            // Closing the last window ends the application.
            if (s->windows.empty()) end_loop(*s, 0);
          },
      .window_event =
          [weak](const std::string& label, const std::string& event, const Json& payload) {
            if (auto s = weak.lock()) AppHandle(s).emit_to(label, event, payload);
          },
      .notification_app_name = state->context->product_name,
      .notification_icon = state->context->package.package_name,
  });
  if (!wired) return std::move(wired).take_error();
  return App(state);
}

}  // namespace tavro::fw
