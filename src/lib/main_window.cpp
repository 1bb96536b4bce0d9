#include "lib/main_window.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "core/trace.h"
#include "framework/permission_store.h"
#include "lib/config.h"
#include "lib/downloads.h"
#include "lib/navigation.h"
#include "lib/site_permissions.h"
#include "platform/fs.h"
#include "platform/trial.h"
#include "updater/orchestrator.h"

namespace tavro {

namespace {

void diagnose(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The answers to the pages' permission prompts live in the application's
// data folder beside the web view's own data. Without a folder that this run
// can use they are kept for this run only, as the web view's data is.
fw::PermissionStore permission_store(const fw::AppHandle& app) {
  const auto folder = app.backend().data_folder();
  if (!folder) return fw::PermissionStore();
  const auto file = *folder / platform::path_from_text(fw::kPermissionFileName);
  std::string damage;
  auto store = fw::PermissionStore::load(file, &damage);
  if (!damage.empty()) {
    diagnose("tavro: as respostas guardadas aos pedidos de permissão foram esquecidas, pois " +
             platform::path_to_text(file) + " está danificado: " + damage);
  }
  return store;
}

fw::WebviewHooks hooks(const fw::AppHandle& app) {
  auto policy = std::make_shared<const NavigationPolicy>(
      config::allowed_hosts(config::Settings::built_in()), app.context().private_scheme);
  // The web view's downloads under way, by the file the engine writes.
  // Only the main thread, where every hook runs, touches them.
  auto downloads = std::make_shared<std::map<std::string, WebviewDownload>>();
  // The hooks live in the window, which the application holds: they hold
  // the application weakly, or the two would keep each other alive.
  auto open_outside = [weak = app.weak()](const std::string& url) {
    // A link the desktop cannot open is dropped silently.
    if (auto alive = weak.lock()) (void)alive->backend().open_with_default_handler(url);
  };
  auto permissions = std::make_shared<SitePermissions>(config::Settings::built_in().service_origin,
                                                       permission_store(app));
  auto prompts = std::make_shared<PermissionPrompts>(
      permissions, PermissionPrompts::Seams{
                       .window = [weak = app.weak()]() -> std::shared_ptr<fw::Window> {
                         auto alive = weak.lock();
                         return alive ? alive->window(config::kMainWindowLabel) : nullptr;
                       },
                       .diagnose = diagnose,
                   });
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
      .download_requested = [downloads](const std::string& url,
                                        const std::string& proposed) -> Result<std::string> {
        auto download = begin_webview_download(name_for_webview_download(proposed, url));
        if (!download) return std::move(download).take_error();
        std::string file = platform::path_to_text(download->file);
        downloads->insert_or_assign(file, std::move(download).value());
        return file;
      },
      .download_finished = [weak = app.weak(), downloads](
                               const std::string&, const std::optional<std::string>& path,
                               fw::DownloadOutcome outcome) -> std::optional<std::string> {
        // The engine reports the file it wrote, in the shell's private
        // folder; the page hears of the file in the Downloads folder.
        auto found = path ? downloads->find(*path) : downloads->end();
        std::optional<std::filesystem::path> where;
        bool succeeded = false;
        if (found != downloads->end()) {
          WebviewDownload download = std::move(found->second);
          downloads->erase(found);
          if (outcome == fw::DownloadOutcome::Succeeded) {
            auto moved = finish_webview_download(download);
            succeeded = moved.ok();
            where = moved ? std::move(moved).value() : download.target;
          } else {
            // Nothing reaches the Downloads folder, and the name held
            // for the download is let go. The event still names it:
            // beside "success" false it is what tells a page which of
            // its downloads failed.
            abandon_webview_download(download);
            where = download.target;
          }
        }
        if (auto alive = weak.lock()) {
          alive->emit(download_finished_event,
                      download_finished_payload(
                          succeeded ? DownloadOutcome::succeeded : DownloadOutcome::failed, where));
        }
        if (!succeeded || !where) return std::nullopt;
        return platform::path_to_text(*where);
      },
      .permission_requested =
          [prompts](const fw::PermissionRequest& request, std::function<void(bool)> decide) {
            prompts->request(request, std::move(decide));
          },
      .permission_state = [permissions](
                              const std::string& origin,
                              fw::PermissionKind kind) { return permissions->state(origin, kind); },
      .notification_answers = [permissions] { return permissions->notification_answers(); },
      .page_changed = [prompts] { prompts->page_changed(); },
      .asking_frame_gone = [prompts] { prompts->page_changed(); },
      .shown = [prompts] { prompts->shown(); },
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
  trace_phase("revealed");
  if (window.is_visible()) platform::report_trial_sign(platform::TrialSign::revealed);
}

namespace {

// Called the first time the window is shown, then let go.
using FirstReveal = std::shared_ptr<std::function<void(const fw::AppHandle&)>>;

void reveal_first(const fw::AppHandle& app, fw::Window& window, const FirstReveal& first) {
  reveal(window);
  if (*first && window.is_visible()) std::exchange(*first, nullptr)(app);
}

// Reveals the window `label` on the main thread, from whatever thread asks.
void reveal_later(const fw::AppHandle& app, const std::string& label, FirstReveal first) {
  app.run_on_main_thread([app, label, first] {
    if (auto window = app.window(label)) reveal_first(app, *window, first);
  });
}

}  // namespace

Result<void> setup(const fw::AppHandle& app, std::function<void(const fw::AppHandle&)> revealed) {
  auto created = app.create_window(main_window_spec(app));
  if (!created) return std::move(created).take_error();
  trace_phase("window");
  std::string label(config::kMainWindowLabel);
  auto first = std::make_shared<std::function<void(const fw::AppHandle&)>>(std::move(revealed));

  // Every "shell-ready" reveals again: after a retry on the offline screen,
  // or when the web application asks to be brought to the front.
  // The listener lives in the application's own event bus, so it holds the
  // application weakly: a strong handle there would keep it alive for ever.
  app.listen(std::string(config::kShellReadyEvent), [weak = app.weak(), label, first](const Json&) {
    if (auto alive = weak.lock()) reveal_later(*alive, label, first);
  });

  // If no page has revealed the window by then, the shell does.
  app.runtime().after(kFallbackRevealDelay, [app, label, first] {
    app.run_on_main_thread([app, label, first] {
      auto window = app.window(label);
      if (window && !window->is_visible()) reveal_first(app, *window, first);
    });
  });

  updater::start_startup_check(app);
  return {};
}

}  // namespace tavro
