/*
 * Answers the page commands for events, windows, web views, application details, numbered
 * resources and channels, and reloads a page whose content process died. Each service's handle
 * compares the command with the names it knows, checks the arguments, and replies through
 * call.reply. True means the call was answered or handed on; false means that no reply was sent
 * because the service did not take the command. The service classes hold no data of their own:
 * what they read or change lives behind the AppHandle. recover_web_process works apart from them
 * and keeps a history of recent reloads between its calls.
 */
#include "framework/builtins.h"

#include <chrono>
#include <deque>
#include <map>

#include "build_config.h"
#include "framework/app.h"
#include "framework/plugins/services.h"

namespace tavro::fw {

namespace {

// The calling window, unless the page names another one.
std::shared_ptr<Window> target_window(const Invoke& call, const AppHandle& app) {
  // A label that is absent or not a string falls back to the calling window. A string label is
  // final: if no window has it, the lookup's empty result goes back to the caller, which must
  // check for null.
  auto label = call.args.find("label");
  if (label != call.args.end() && label->is_string()) {
    return app.window(label->get<std::string>());
  }
  return app.window(call.window);
}

// Null for work done, its failure text otherwise.
void answer_done(Invoke& call, const Result<void>& done) {
  if (done) {
    call.reply->resolve(nullptr);
  } else {
    call.reply->reject(done.error());
  }
}

// Accepts a target either as plain text or as an object, so "main" and {"label": "main"} both give
// "main". Any other shape gives an empty label instead of an error.
std::string target_label(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    auto label = target.find("label");
    if (label != target.end() && label->is_string()) return label->get<std::string>();
  }
  return {};
}

// Listeners are registered under the web view recorded in the call, not one named in the
// arguments, together with the document key the page sends. Removing a listener takes the same web
// view and document as well as its number.
class EventService final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "listen") {
      auto event = string_arg(call, "event");
      if (!event) return reject(call, event.error());
      // The name is checked before the bus is touched, so a refused name leaves no listener
      // behind; emitting applies the same check.
      if (!is_valid_event_name(*event)) return reject(call, invalid_name());
      // The key of the calling document, which the window layer gave it
      // alone: events for this listener go to that document and no other.
      auto document = string_arg(call, "document");
      if (!document) return reject(call, document.error());
      if (document->empty()) return reject(call, "this page cannot receive events");
      auto id = app.events().listen_page(*event, call.webview, *document, call.origin.url);
      if (!id) return reject(call, id.error());
      call.reply->resolve(*id);
      return true;
    }
    if (command == "unlisten") {
      auto id = integer_arg(call, "eventId");
      if (!id) return reject(call, id.error());
      auto document = string_arg(call, "document");
      if (!document) return reject(call, document.error());
      // Whether a listener was really removed is not reported: the page gets null either way, so
      // removing the same one twice is no error.
      app.events().unlisten_page(call.webview, *document, static_cast<EventId>(*id));
      call.reply->resolve(nullptr);
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      auto event = string_arg(call, "event");
      if (!event) return reject(call, event.error());
      if (!is_valid_event_name(*event)) return reject(call, invalid_name());
      auto payload = call.args.find("payload");
      // A missing payload is sent on as JSON null and is not treated as an argument error.
      Json value = payload == call.args.end() ? Json(nullptr) : *payload;
      if (command == "emit") {
        app.emit(*event, value);
      } else {
        auto target = call.args.find("target");
        app.emit_to(target == call.args.end() ? "" : target_label(*target), *event, value);
      }
      call.reply->resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  static std::string invalid_name() {
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  }
  // Returns true because a refused call is still an answered one; false would say that the command
  // is unknown here.
  static bool reject(Invoke& call, const std::string& text) {
    call.reply->reject(text);
    return true;
  }
};

class AppService final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    // Every answer comes from the context or from a constant, so no command here depends on which
    // window called, and none can fail.
    const Context& context = app.context();
    if (command == "version") {
      call.reply->resolve(context.version);
    } else if (command == "name") {
      call.reply->resolve(context.product_name);
    } else if (command == "identifier") {
      call.reply->resolve(context.identifier);
    } else if (command == "framework_version") {
      call.reply->resolve(kFrameworkVersion);
    } else if (command == "bundle_type") {
      call.reply->resolve(context.bundle_type);
    } else if (command == "supports_multiple_windows") {
      call.reply->resolve(true);
    } else if (command == "register_listener" || command == "remove_listener") {
      // Application lifecycle events exist only on mobile platforms; there
      // is nothing to listen to here.
      call.reply->resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
};

// The order in handle matters. The window list needs no target and comes first, then the target is
// looked up once for the commands named here, and whatever remains is offered to the window's own
// query under the same command name.
class WindowService final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "get_all_windows") {
      Json labels = Json::array();
      // The one label looked for is "main", so the answer is ["main"] while that window exists and
      // an empty list otherwise.
      for (const auto& label : {std::string("main")}) {
        if (app.window(label)) labels.push_back(label);
      }
      call.reply->resolve(labels);
      return true;
    }
    auto window = target_window(call, app);
    // Runs an action on the target window, or rejects the call when there is none. It returns true
    // in both cases, so each action must send its own reply on every path.
    auto known = [&](auto action) {
      if (!window) {
        call.reply->reject("window not found");
      } else {
        action(*window);
      }
      return true;
    };
    // The comma runs the window operation first and sends the reply after it.
    if (command == "show") return known([&](Window& w) { w.show(), call.reply->resolve(nullptr); });
    if (command == "hide") return known([&](Window& w) { w.hide(), call.reply->resolve(nullptr); });
    if (command == "set_focus") {
      return known([&](Window& w) { w.set_focus(), call.reply->resolve(nullptr); });
    }
    if (command == "start_dragging") {
      return known([&](Window& w) { w.start_dragging(), call.reply->resolve(nullptr); });
    }
    if (command == "activity_name" || command == "scene_identifier") {
      // Android's activities and iOS's scenes have nothing like them here.
      call.reply->reject("`" + std::string(command) + "` exists only on mobile platforms");
      return true;
    }
    // The pointer may be null here; the method checks it itself, after the arguments, so a bad
    // coordinate is reported ahead of a missing window.
    if (command == "monitor_from_point") return monitor_from_point(call, window.get());
    if (command == "internal_toggle_maximize") {
      return known([&](Window& w) {
        // This return leaves only the action; known still returns true, so the refused call counts
        // as handled.
        if (!w.is_visible()) return call.reply->reject("the window is hidden");
        answer_done(call, w.toggle_maximize());
      });
    }
    if (command == "is_visible") return known([&](Window& w) { call.reply->resolve(w.is_visible()); });
    if (command == "is_focused") return known([&](Window& w) { call.reply->resolve(w.is_focused()); });
    // With no window there is nothing to ask whether this command exists, so it is reported as not
    // taken instead of being rejected.
    if (!window) return false;
    auto answer = window->query(command);
    if (!answer) return false;
    call.reply->resolve(*answer);
    return true;
  }

 private:
  // "x" and "y", in physical pixels of the desktop.
  static bool monitor_from_point(Invoke& call, Window* window) {
    // Filled in the order x, y, and the first bad key ends the call: {"y": 5} is refused for the
    // missing x. Whole and fractional numbers both pass, so 10 and 20.5 become 10.0 and 20.5,
    // while the text "10" is refused as the wrong type.
    double point[2] = {0, 0};
    const char* keys[2] = {"x", "y"};
    for (int i = 0; i < 2; ++i) {
      auto it = call.args.find(keys[i]);
      if (it == call.args.end()) {
        const std::string missing = "command " + call.command + " missing required key " + keys[i];
        call.reply->reject(invalid_arg(call, keys[i], missing).text);
        return true;
      }
      if (!it->is_number()) {
        call.reply->reject(invalid_arg_type(call, keys[i], *it, "a number").text);
        return true;
      }
      point[i] = it->get<double>();
    }
    if (!window) {
      call.reply->reject("window not found");
      return true;
    }
    auto monitor = window->monitor_at(point[0], point[1]);
    if (!monitor) {
      call.reply->reject("this window system cannot tell which monitor holds a point");
    } else {
      call.reply->resolve(*monitor);
    }
    return true;
  }
};

class WebviewService final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "get_all_webviews") {
      Json views = Json::array();
      // The view and its window share one label, which is why target_window can also find a web
      // view by its label.
      if (app.window("main")) views.push_back({{"label", "main"}, {"windowLabel", "main"}});
      call.reply->resolve(views);
      return true;
    }
    auto window = target_window(call, app);
    if (!window) return false;
    // A window holds exactly one web view that fills it.
    if (command == "webview_position") {
      call.reply->resolve({{"x", 0}, {"y", 0}});
      return true;
    }
    if (command == "internal_toggle_devtools") {
      if (!build::kInspector) {
        call.reply->reject("the inspector is off in this build");
      } else {
        answer_done(call, window->toggle_inspector());
      }
      return true;
    }
    if (command == "webview_size") {
      // The view fills its window, so its size is the window's inner size, asked for under the
      // window's own query name.
      auto size = window->query("inner_size");
      if (!size) return false;
      call.reply->resolve(*size);
      return true;
    }
    return false;
  }
};

// Pages release what a command handed them by number when they no longer
// need it; a number that names nothing is refused.
class ResourceService final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command != "close") return false;
    // The number is read as signed and tested for being negative before the cast, since -1 would
    // otherwise become 18446744073709551615. Only the calling window's resources are searched, and
    // closing the same number twice fails the second time.
    auto rid = integer_arg(call, "rid");
    if (!rid) {
      call.reply->reject(rid.error());
    } else if (*rid < 0 || !app.resources().close(call.window, static_cast<Rid>(*rid))) {
      call.reply->reject("resource id " + std::to_string(*rid) + " is invalid");
    } else {
      call.reply->resolve(nullptr);
    }
    return true;
  }
};

// The bridge's own reading of page channels (kChannelFetchCommand).
class ChannelService final : public Plugin {
 public:
  std::string_view name() const override { return "__channel__"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command != "fetch") return false;
    // The whole call is passed on, reply included, so nothing is resolved here.
    app.channels().fetch(call);
    return true;
  }
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> builtin_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(services::path());
  plugins.push_back(std::make_unique<EventService>());
  plugins.push_back(std::make_unique<WindowService>());
  plugins.push_back(std::make_unique<WebviewService>());
  plugins.push_back(std::make_unique<AppService>());
  plugins.push_back(services::image());
  plugins.push_back(std::make_unique<ResourceService>());
  plugins.push_back(services::menu());
  plugins.push_back(services::tray());
  plugins.push_back(std::make_unique<ChannelService>());
  return plugins;
}

void recover_web_process(const AppHandle& app, const std::string& label) {
  // A page that kills its content process every time it loads must not make
  // the window reload forever: a few automatic recoveries in quick
  // succession, then the user decides.
  constexpr std::size_t kMaxRecoveries = 3;
  constexpr auto kWindow = std::chrono::seconds(60);
  // Kept between calls and by window label, so one window's failures do not use up another's
  // reloads. The steady clock keeps the spacing right when the system time is changed.
  static std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> history;

  auto window = app.window(label);
  if (!window) return;
  // Drops the listeners of the dead page before the new one loads, so that no event is addressed
  // to a document that is gone.
  app.events().forget_page(label);
  std::string boot = app.context().private_scheme + "://localhost/index.html";

  auto now = std::chrono::steady_clock::now();
  // Reloads older than 60 seconds are dropped, oldest first. After failures at 0, 10 and 20
  // seconds, each reloaded at once, one at 30 seconds finds three entries and opens the dialog;
  // one at 61 seconds finds two and reloads.
  auto& recent = history[label];
  while (!recent.empty() && now - recent.front() > kWindow) recent.pop_front();
  if (recent.size() < kMaxRecoveries) {
    recent.push_back(now);
    window->navigate(boot);
    return;
  }
  MessageDialog dialog{
      .title = app.context().product_name,
      .text = "A página do " + app.context().product_name +
              " parou de funcionar várias vezes seguidas.",
      .kind = MessageKind::Error,
      .ok_label = "Tentar de novo",
      .cancel_label = "Sair",
  };
  // The handle, label and address are captured by value because the answer may come after this
  // function has returned.
  app.backend().show_message(dialog, [app, label, boot](bool retry) {
    if (!retry) {
      app.exit(0);
      return;
    }
    // Clearing the history gives the page three automatic reloads again. The window is looked up
    // anew because it may have closed while the dialog was open.
    history[label].clear();
    if (auto w = app.window(label)) w->navigate(boot);
  });
}

}  // namespace tavro::fw
