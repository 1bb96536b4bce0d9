#include "lib/main_window.h"

#include <filesystem>
#include <system_error>

#include "lib/config.h"
#include "lib/downloads.h"
#include "lib/navigation.h"
#include "updater/orchestrator.h"

namespace tavro {

namespace {

// Removes the regular file at `path` if it holds nothing. Anything else, and
// anything that cannot be examined, is left alone.
void remove_if_empty(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return;
  if (std::filesystem::file_size(path, error) != 0 || error) return;
  std::filesystem::remove(path, error);
}

fw::WebviewHooks hooks(const fw::AppHandle& app) {
  auto policy = std::make_shared<const NavigationPolicy>(
      config::allowed_hosts(config::Settings::built_in()), app.context().private_scheme);
  auto open_outside = [app](const std::string& url) {
    // A link the desktop cannot open is dropped silently.
    (void)app.backend().open_with_default_handler(url);
  };
  return fw::WebviewHooks{
      .navigation =
          [policy](const std::string& url) {
            return policy->decide(url).decision == NavigationDecision::Allow;
          },
      .navigation_refused =
          [policy, open_outside](const std::string& url) {
            if (policy->decide(url).open_externally) open_outside(url);
          },
      .top_frame_scope = {.schemes = policy->schemes_allowed_anywhere(),
                          .hosts = policy->allowed_hosts()},
      .new_window =
          [policy, open_outside](const std::string& url) {
            if (policy->open_new_window_externally(url)) open_outside(url);
          },
      .download_requested = [](const std::string& url,
                               const std::string& proposed) -> Result<std::string> {
        auto target = reserve_download_target(name_for_webview_download(proposed, url));
        if (!target) return std::move(target).take_error();
        return platform::path_to_text(*target);
      },
      .download_finished =
          [app](const std::string&, const std::optional<std::string>& path,
                fw::DownloadOutcome outcome) {
            const bool succeeded = outcome == fw::DownloadOutcome::Succeeded;
            std::optional<std::filesystem::path> where;
            if (path) where = platform::path_from_text(*path);
            // The target was created empty before the engine started. When a
            // download fails, the engine removes what it wrote, but a
            // placeholder it never wrote to would stay: it goes too, so a
            // failure leaves no file behind. The event still names the path
            // the engine reported: beside "success" false it is the only
            // thing that tells a page which of its downloads failed.
            if (!succeeded && where) remove_if_empty(*where);
            app.emit(download_finished_event,
                     download_finished_payload(
                         succeeded ? DownloadOutcome::succeeded : DownloadOutcome::failed, where));
          },
  };
}

}  // namespace

fw::WindowSpec main_window_spec(const fw::AppHandle& app) {
  return fw::WindowSpec{
      .label = std::string(config::kMainWindowLabel),
      .entry = "index.html",
      .title = app.context().product_name,
      .inner_size = {1440, 900},
      .min_inner_size = {1024, 640},
      .centered = true,
      .visible = false,
      .icon_rgba = app.context().default_window_icon,
      .hooks = hooks(app),
  };
}

void reveal(fw::Window& window) {
  window.show();
  window.set_focus();
}

namespace {

// Reveals the window `label` on the main thread, from whatever thread asks.
void reveal_later(const fw::AppHandle& app, const std::string& label) {
  app.run_on_main_thread([app, label] {
    if (auto window = app.window(label)) reveal(*window);
  });
}

}  // namespace

Result<void> setup(const fw::AppHandle& app) {
  auto created = app.create_window(main_window_spec(app));
  if (!created) return std::move(created).take_error();
  std::string label(config::kMainWindowLabel);

  // Every "shell-ready" reveals again: after a retry on the offline screen,
  // or when the web application asks to be brought to the front.
  app.listen(std::string(config::kShellReadyEvent),
             [app, label](const Json&) { reveal_later(app, label); });

  // If no page has revealed the window by then, the shell does.
  app.runtime().after(kFallbackRevealDelay, [app, label] {
    app.run_on_main_thread([app, label] {
      auto window = app.window(label);
      if (window && !window->is_visible()) reveal(*window);
    });
  });

  updater::start_startup_check(app);
  return {};
}

}  // namespace tavro
