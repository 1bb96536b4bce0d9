#include "framework/webview2/webview2_backend.h"

#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "core/json.h"
#include "core/url.h"
#include "framework/bridge/call_arguments.h"
#include "framework/bridge/caller_origin.h"
#include "framework/bridge/callers.h"
#include "framework/webview2/engine_lost.h"
#include "framework/webview2/file_chooser.h"
#include "framework/webview2/frame_tree.h"
#include "framework/webview2/menus.h"
#include "framework/webview2/missing_runtime.h"
#include "framework/webview2/notify_area.h"
#include "framework/webview2/page_notifications.h"
#include "framework/webview2/pixels.h"
#include "framework/webview2/window_controls.h"
#include "framework/webview2/window_front.h"
#include "framework/zoom.h"
#include "platform/fs.h"
#include "platform/windows/text.h"

namespace tavro::fw::webview2 {

namespace {

using platform::windows::to_utf8;

constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT kExitMessage = WM_APP + 2;
// The timer that keeps a zoom level the engine's own gesture set, once the
// gesture has rested this long.
constexpr UINT_PTR kZoomKeepTimer = 1;
constexpr UINT kZoomKeepDelayMs = 500;
constexpr const wchar_t* kWindowClass = L"TavroShellWindow";
constexpr const wchar_t* kTaskClass = L"TavroShellTasks";

std::wstring wide(std::string_view text) {
  return platform::windows::to_wide(text).value_or(std::wstring());
}

// A string the engine hands out, freed with CoTaskMemFree.
std::string take_string(LPWSTR raw) {
  if (!raw) return {};
  std::string text = to_utf8(raw);
  CoTaskMemFree(raw);
  return text;
}

template <typename Getter>
std::string read_string(Getter getter) {
  LPWSTR raw = nullptr;
  if (FAILED(getter(&raw))) raw = nullptr;
  return take_string(raw);
}

// A handler of one of a window's events: `body(self, args)` runs while the
// window lives and the engine gave the event's arguments; otherwise the event
// is let be.
template <typename Interface, typename Owner, typename Body>
Ref<Interface> window_handler(std::weak_ptr<Owner> weak, Body body) {
  return handler<Interface>([weak, body](auto*, auto* args) -> HRESULT {
    auto self = weak.lock();
    if (!self || !args) return S_OK;
    return body(self, args);
  });
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return PermissionKind::Microphone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return PermissionKind::Camera;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return PermissionKind::Geolocation;
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return PermissionKind::Notifications;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
      return PermissionKind::Clipboard;
    default:
      return PermissionKind::Unknown;
  }
}

// The file name part of a path the engine proposes.
std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The boot page's background, light or dark as the user's apps are: what
// the window and the web view show before the page's first paint.
COLORREF page_background() {
  DWORD light = 1;
  DWORD size = sizeof light;
  RegGetValueW(HKEY_CURRENT_USER,
               L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
               L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return light ? RGB(0xff, 0xff, 0xff) : RGB(0x0a, 0x0a, 0x0a);
}

UINT monitor_dpi(HMONITOR monitor) {
  UINT x = 96, y = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) x = 96;
  return x;
}

class WebviewBackend;

std::string hresult_text(HRESULT status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return code;
}

class WebviewWindow final : public Window, public std::enable_shared_from_this<WebviewWindow> {
 public:
  WebviewWindow(WebviewBackend& backend, const WindowSpec& spec) : backend_(backend), spec_(spec) {}
  ~WebviewWindow() override;

  // The window, and its web view from `environment` when there is one
  // (none while the engine is being made again).
  Result<void> create(ICoreWebView2Environment* environment, std::uint64_t generation);
  // Asks `environment` of `generation` for the window's web view.
  Result<void> request_controller(ICoreWebView2Environment* environment, std::uint64_t generation);
  // The web view went with the engine's browser process: it, its frames and
  // what their documents asked are forgotten, and the window waits for the
  // one made again.
  void drop_web_view();
  bool has_web_view() const { return static_cast<bool>(webview_); }

  const std::string& label() const override { return spec_.label; }
  void show() override;
  void hide() override {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
  }
  void set_focus() override { bring_to_front(hwnd_); }
  bool is_visible() const override { return hwnd_ && IsWindowVisible(hwnd_); }
  bool is_focused() const override { return hwnd_ && GetForegroundWindow() == hwnd_; }
  void start_dragging() override {
    if (!hwnd_) return;
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  }
  void close() override {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  std::optional<Json> query(std::string_view name) const override;
  std::optional<Json> monitor_at(double x, double y) const override {
    return monitor_at_point(x, y);
  }
  Result<void> toggle_maximize() override { return toggle_maximized(hwnd_); }
  Result<void> toggle_inspector() override;
  void deliver_event(const PageEvent& event,
                     std::function<void(std::vector<std::string> gone)> gone) override;
  void navigate(const std::string& url) override;
  void show_permission_prompt(const PermissionPrompt& prompt,
                              std::function<void(PromptAnswer)> answered) override;
  void withdraw_permission_prompt() override;
  void choose_files(const FileChooser& chooser,
                    std::function<void(Result<ChosenFiles>)> chosen) override;
  Result<void> set_menu_bar(std::shared_ptr<MenuNode> menu, MenuClicked clicked) override;
  Result<void> popup_menu(std::shared_ptr<MenuNode> menu,
                          std::optional<std::pair<double, double>> at,
                          MenuClicked clicked) override;

  HWND hwnd() const { return hwnd_; }
  // The window's handle, known from its first message on.
  void attach(HWND hwnd) { hwnd_ = hwnd; }
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  void finish();

 private:
  void controller_ready(HRESULT status, ICoreWebView2Controller* controller,
                        std::uint64_t generation);
  // Watches `frame`, a child of `parent`, and every frame the engine reports
  // under it.
  void watch_frame(ICoreWebView2Frame* frame, FrameTree::Id parent);
  void take_message(FrameEntry& entry, ICoreWebView2WebMessageReceivedEventArgs* args);
  void answer(FrameEntry& entry, const std::string& document, std::int64_t id, Outcome outcome,
              const std::string& text);
  void post_to(FrameEntry& entry, const Json& message);
  FrameEntry* entry_of_document(const std::string& document) {
    return frames_.entry_of_document(document);
  }
  // The entry's documents are gone: their keys wait in gone_documents_ for
  // the next event delivery to report.
  void forget_documents(FrameEntry& entry) { webview2::forget_documents(entry, gone_documents_); }
  // Runs `step` on the loop, after the engine's callback that asks for it
  // has returned, if the window still lives then.
  void later(std::function<void(WebviewWindow&)> step);
  void fit_web_view();
  bool take_key(UINT key);
  void zoom(ZoomStep step);
  // The engine's own zoom (Ctrl with the wheel) changed the level.
  void follow_engine_zoom();
  void apply_zoom(double level);
  // Keeps the level the window shows for the next start.
  void keep_zoom();
  bool on_local_page() const;
  // The pages' menus and notifications (menus.h, page_notifications.h).
  MenuActions menu_actions(MenuClicked clicked);
  PageNotifications::Sender notification_sender();
  void tell_notification_failed(const std::string& named);

  WebviewBackend& backend_;
  WindowSpec spec_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> webview_;
  FrameTree frames_;
  std::optional<std::string> pending_url_;
  std::function<void(PromptAnswer)> prompt_answered_;
  std::vector<std::string> gone_documents_;
  std::optional<std::filesystem::path> zoom_file_;
  bool zoom_save_failed_ = false;
  // The level the shell set last, which the engine's own zoom moves from.
  double zoom_level_ = kDefaultZoom;
  bool zoom_loaded_ = false;
  // A level the engine's gesture set, not yet kept.
  bool zoom_unkept_ = false;
  // A new page has begun to load, which the engine may give a level of its
  // own (follow_engine_zoom).
  bool page_zoom_pending_ = false;
  // The web view went with the browser process and has not been made again.
  bool web_view_lost_ = false;
  WindowMenus menus_{[this](std::function<void()> task) {
    later([task = std::move(task)](WebviewWindow&) { task(); });
  }};
};

class WebviewBackend final : public Backend {
 public:
  WebviewBackend(Ref<ICoreWebView2Environment> environment,
                 std::optional<std::filesystem::path> data_folder, EnvironmentFactory renew)
      : environment_(std::move(environment)),
        data_folder_(std::move(data_folder)),
        renew_(std::move(renew)),
        thread_(GetCurrentThreadId()) {}
  ~WebviewBackend() override {
    if (tasks_window_) DestroyWindow(tasks_window_);
    // The class keeps the brush of the first backend that registered it.
  }

  Result<void> start();

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    PostMessageW(tasks_window_, kTaskMessage, 0, 0);
  }
  bool on_main_thread() const override { return GetCurrentThreadId() == thread_; }
  Result<void> wire(Wiring wiring) override {
    wiring_ = std::move(wiring);
    return {};
  }
  std::optional<std::filesystem::path> data_folder() const override { return data_folder_; }
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  int run(const std::function<void()>& ready) override;
  void exit(int code) override {
    exit_code_.store(code);
    PostMessageW(tasks_window_, kExitMessage, 0, 0);
  }
  void finish_engine() override {
    // The web views' ends are no losses of the engine.
    finished_ = true;
    for (auto& window : windows_) {
      if (auto alive = window.lock()) alive->finish();
    }
  }
  Result<void> open_with_default_handler(const std::string& url) override;
  Result<void> reveal_in_file_manager(const std::string& path) override;
  void show_message(const MessageDialog& dialog,
                    std::function<void(bool affirmative)> answered) override;
  Result<void> show_tray(const TrayIcon& icon, TrayHooks hooks) override;
  void remove_tray(const std::string& id) override;

  const Wiring& wiring() const { return wiring_; }
  // The notification area's window and icons, made at their first use.
  Result<NotifyArea*> notify_area();
  PageNotifications& notifications();
  ICoreWebView2Environment* environment() const { return environment_.get(); }

  // Each environment has a number of its own: a sign of a loss names the
  // environment it came from, so that the two signs of one loss (the web
  // view's and the environment's, in no fixed order) count once.
  std::uint64_t generation() const { return generation_; }
  void watch_environment();
  // The browser process of `generation` ended, or a web view of it could
  // not be made (`why`): every web view is made again on a new environment,
  // once; a loss while that is under way, or a failure of it, ends the run
  // (fail_engine).
  void engine_lost(std::uint64_t generation, const std::string& why);
  // A window has its web view again.
  void web_view_renewed();

 private:
  static LRESULT CALLBACK task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void run_tasks();
  std::vector<std::shared_ptr<WebviewWindow>> live_windows();
  void environment_renewed(std::uint64_t generation, EnvironmentOutcome outcome);
  // The engine cannot be had again: the user is told, and the run ends with
  // kEngineLostExit.
  void fail_engine(const std::string& why);

  Ref<ICoreWebView2Environment> environment_;
  std::optional<std::filesystem::path> data_folder_;
  EnvironmentFactory renew_;
  std::uint64_t generation_ = 1;
  bool renewing_ = false;
  // When the engine was made again lately: at most kMaxRenewals times in
  // kRenewalSpan.
  static constexpr std::size_t kMaxRenewals = 3;
  static constexpr std::chrono::seconds kRenewalSpan{60};
  std::vector<std::chrono::steady_clock::time_point> renewals_;
  bool failed_ = false;
  bool finished_ = false;
  // Outlived by nothing the factory holds: its answer after the backend has
  // gone is let be.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  DWORD thread_;
  HWND tasks_window_ = nullptr;
  HBRUSH background_ = nullptr;
  Wiring wiring_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<int> exit_code_{0};
  std::vector<std::weak_ptr<WebviewWindow>> windows_;
  std::unique_ptr<NotifyArea> notify_area_;
  std::unique_ptr<PageNotifications> notifications_;
  bool told_no_tray_ = false;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<WebviewWindow*>(create->lpCreateParams)->attach(hwnd);
  }
  auto* window = reinterpret_cast<WebviewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window) return window->on_message(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---- the backend ------------------------------------------------------------

Result<void> WebviewBackend::start() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW tasks{};
  tasks.cbSize = sizeof tasks;
  tasks.lpfnWndProc = task_proc;
  tasks.hInstance = instance;
  tasks.lpszClassName = kTaskClass;
  RegisterClassExW(&tasks);
  tasks_window_ =
      CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (!tasks_window_) {
    return fail("a janela de mensagens não pôde ser criada: " +
                platform::windows::os_error_text(GetLastError()));
  }
  SetWindowLongPtrW(tasks_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  main.lpfnWndProc = window_proc;
  main.hInstance = instance;
  main.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  // No flash before the first paint: the window is painted in the page's
  // own background until the web view draws.
  background_ = CreateSolidBrush(page_background());
  main.hbrBackground = background_;
  main.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&main) && background_) {
    DeleteObject(background_);
    background_ = nullptr;
  }
  return {};
}

LRESULT CALLBACK WebviewBackend::task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<WebviewBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && message == kTaskMessage) {
    self->run_tasks();
    return 0;
  }
  if (self && message == kExitMessage) {
    PostQuitMessage(self->exit_code_.load());
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WebviewBackend::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (task) task();
  }
}

Result<std::shared_ptr<Window>> WebviewBackend::create_window(const WindowSpec& spec) {
  // The boot page's origin exists only for the scheme the environment
  // registered.
  if (wiring_.private_scheme != kPrivateScheme) {
    return fail("o esquema privado \"" + wiring_.private_scheme +
                "\" não está registrado no WebView2 (só \"" + std::string(kPrivateScheme) + "\")");
  }
  auto window = std::make_shared<WebviewWindow>(*this, spec);
  if (auto created = window->create(environment_.get(), generation_); !created)
    return std::move(created).take_error();
  windows_.push_back(window);
  return std::shared_ptr<Window>(window);
}

int WebviewBackend::run(const std::function<void()>& ready) {
  if (ready) post(ready);
  MSG message;
  int code = 0;
  for (;;) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      code = static_cast<int>(message.wParam);
      break;
    }
    if (got < 0) {
      code = 1;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  finish_engine();
  return code;
}

std::vector<std::shared_ptr<WebviewWindow>> WebviewBackend::live_windows() {
  std::vector<std::shared_ptr<WebviewWindow>> live;
  std::erase_if(windows_, [](const auto& window) { return window.expired(); });
  for (auto& window : windows_) {
    if (auto alive = window.lock()) live.push_back(std::move(alive));
  }
  return live;
}

void WebviewBackend::watch_environment() {
  auto fifth = environment_.as<ICoreWebView2Environment5>();
  if (!fifth) return;
  EventRegistrationToken token;
  fifth->add_BrowserProcessExited(
      handler<ICoreWebView2BrowserProcessExitedEventHandler>(
          [this, life = std::weak_ptr<int>(life_), generation = generation_](
              ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs* args) {
            if (life.expired() || !args) return S_OK;
            COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind =
                COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL;
            args->get_BrowserProcessExitKind(&kind);
            // A normal end follows the last web view's close.
            if (kind != COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED) return S_OK;
            post([this, life, generation] {
              if (!life.expired()) engine_lost(generation, "o processo do navegador terminou");
            });
            return S_OK;
          })
          .get(),
      &token);
}

void WebviewBackend::engine_lost(std::uint64_t generation, const std::string& why) {
  // The other sign of a loss already seen, or the end of the run.
  if (failed_ || finished_ || generation != generation_) return;
  if (renewing_ || !renew_) return fail_engine(why);
  // An engine that keeps ending is not made again for ever.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(renewals_, [&](auto at) { return now - at > kRenewalSpan; });
  if (renewals_.size() >= kMaxRenewals) return fail_engine(why + ", várias vezes seguidas");
  renewals_.push_back(now);
  std::fprintf(stderr, "tavro: %s; o WebView2 é iniciado de novo\n", why.c_str());
  renewing_ = true;
  ++generation_;
  environment_ = nullptr;
  for (auto& window : live_windows()) window->drop_web_view();
  renew_([this, life = std::weak_ptr<int>(life_),
          generation = generation_](EnvironmentOutcome outcome) {
    if (!life.expired()) environment_renewed(generation, std::move(outcome));
  });
}

void WebviewBackend::environment_renewed(std::uint64_t generation, EnvironmentOutcome outcome) {
  if (failed_ || finished_ || generation != generation_) return;
  if (FAILED(outcome.status) || !outcome.environment) {
    return fail_engine("o WebView2 não pôde ser iniciado de novo (" +
                       hresult_text(FAILED(outcome.status) ? outcome.status : E_POINTER) + ")");
  }
  environment_ = std::move(outcome.environment);
  watch_environment();
  for (auto& window : live_windows()) {
    if (window->has_web_view()) continue;
    if (auto requested = window->request_controller(environment_.get(), generation_); !requested) {
      return fail_engine(requested.error());
    }
  }
  web_view_renewed();
}

void WebviewBackend::web_view_renewed() {
  if (!renewing_) return;
  for (auto& window : live_windows()) {
    if (!window->has_web_view()) return;
  }
  renewing_ = false;
}

void WebviewBackend::fail_engine(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  renewing_ = false;
  environment_ = nullptr;
  for (auto& window : live_windows()) window->drop_web_view();
  write_error_line(std::string(kEngineLostLine) + ": " + why);
  // A message box runs a loop of its own: never inside an engine's callback.
  post([this] {
    const std::wstring text(kEngineLostText);
    const std::wstring title(kEngineLostTitle);
    MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    exit(kEngineLostExit);
  });
}

Result<void> WebviewBackend::open_with_default_handler(const std::string& url) {
  // Only addresses, never files or programs: the caller's policy let this
  // one through, and the shell's "open" is asked for nothing else.
  auto parts = url::parse(url);
  if (!parts) return fail("endereço inválido: " + url);
  auto target = platform::windows::to_wide(url);
  if (!target) return fail("endereço inválido: " + url);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return fail("o endereço não pôde ser aberto: " + url);
  return {};
}

Result<void> WebviewBackend::reveal_in_file_manager(const std::string& path) {
  auto target = platform::windows::to_wide(path);
  if (!target) return fail("caminho inválido: " + path);
  PIDLIST_ABSOLUTE item = nullptr;
  if (FAILED(SHParseDisplayName(target->c_str(), nullptr, &item, 0, nullptr)) || !item) {
    return fail("o arquivo não foi encontrado: " + path);
  }
  HRESULT shown = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  CoTaskMemFree(item);
  if (FAILED(shown)) return fail("a pasta não pôde ser mostrada: " + path);
  return {};
}

void WebviewBackend::show_message(const MessageDialog& dialog,
                                  std::function<void(bool affirmative)> answered) {
  // A message box runs a loop of its own: never inside an engine's
  // callback, so it is posted.
  post([dialog, answered = std::move(answered)] {
    UINT icon = dialog.kind == MessageKind::Error     ? MB_ICONERROR
                : dialog.kind == MessageKind::Warning ? MB_ICONWARNING
                                                      : MB_ICONINFORMATION;
    UINT buttons = dialog.cancel_label.empty() ? MB_OK : MB_OKCANCEL;
    int chosen = MessageBoxW(nullptr, wide(dialog.text).c_str(), wide(dialog.title).c_str(),
                             buttons | icon | MB_SETFOREGROUND);
    if (answered) answered(chosen == IDOK);
  });
}

// ---- the notification area --------------------------------------------------

Result<NotifyArea*> WebviewBackend::notify_area() {
  if (!notify_area_) {
    auto made = NotifyArea::make([this](std::function<void()> task) { post(std::move(task)); });
    if (!made) return std::move(made).take_error();
    notify_area_ = std::move(made).value();
  }
  return notify_area_.get();
}

PageNotifications& WebviewBackend::notifications() {
  if (!notifications_) {
    notifications_ = std::make_unique<PageNotifications>([this] { return notify_area(); },
                                                         wiring_.notification_app_name);
  }
  return *notifications_;
}

Result<void> WebviewBackend::show_tray(const TrayIcon& icon, TrayHooks hooks) {
  auto area = notify_area();
  Result<void> shown = area ? (*area)->show_tray(icon, std::move(hooks))
                            : Result<void>(std::move(area).take_error());
  // Said once a run, as on the other desktops.
  if (!shown && !std::exchange(told_no_tray_, true)) {
    std::fputs(no_tray_warning(shown.error()).c_str(), stderr);
  }
  return shown;
}

void WebviewBackend::remove_tray(const std::string& id) {
  if (notify_area_) notify_area_->remove_tray(id);
}

// ---- the window ---------------------------------------------------------

WebviewWindow::~WebviewWindow() {
  finish();
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (icon_) DestroyIcon(icon_);
}

void WebviewWindow::finish() {
  // A level the wheel set a moment ago is kept before the window goes.
  if (zoom_unkept_) keep_zoom();
  if (controller_) controller_->Close();
  controller_ = nullptr;
  webview_ = nullptr;
  frames_.clear(gone_documents_);
}

void WebviewWindow::drop_web_view() {
  // The engine closed the controller already; closing it again lets its
  // handlers go.
  if (controller_) controller_->Close();
  controller_ = nullptr;
  webview_ = nullptr;
  frames_.clear(gone_documents_);
  web_view_lost_ = true;
}

Result<void> WebviewWindow::create(ICoreWebView2Environment* environment,
                                   std::uint64_t generation) {
  // At the inner size the application asks for, in the primary monitor's
  // scale, centred on its work area.
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(primary, &monitor);
  const UINT dpi = monitor_dpi(primary);
  const DWORD style = WS_OVERLAPPEDWINDOW;
  RECT frame{0, 0, MulDiv(spec_.inner_size.width, static_cast<int>(dpi), 96),
             MulDiv(spec_.inner_size.height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const RECT& work = monitor.rcWork;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (spec_.centered) {
    x = work.left + ((work.right - work.left) - width) / 2;
    y = work.top + ((work.bottom - work.top) - height) / 2;
  }
  hwnd_ = CreateWindowExW(0, kWindowClass, wide(spec_.title).c_str(), style, x, y, width, height,
                          nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) {
    return fail("a janela não pôde ser criada: " +
                platform::windows::os_error_text(GetLastError()));
  }
  // The window's icon comes as 32 x 32 RGBA; pixels of another size leave
  // the system's own.
  icon_ = icon_from_image(Image{32, 32, {spec_.icon_rgba.begin(), spec_.icon_rgba.end()}}, 32);
  if (icon_) {
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  // While the engine is being made again, the web view comes with the
  // others', and the window's page starts as any new window's does.
  if (environment) {
    if (auto requested = request_controller(environment, generation); !requested) {
      return requested;
    }
  }
  if (spec_.visible) show();
  return {};
}

Result<void> WebviewWindow::request_controller(ICoreWebView2Environment* environment,
                                               std::uint64_t generation) {
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  HRESULT started = environment->CreateCoreWebView2Controller(
      hwnd_, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                 [weak, generation](HRESULT status, ICoreWebView2Controller* controller) {
                   if (auto self = weak.lock()) {
                     self->controller_ready(status, controller, generation);
                   }
                   return S_OK;
                 })
                 .get());
  if (FAILED(started)) {
    return fail("o WebView2 não pôde criar a vista da página (" + hresult_text(started) + ")");
  }
  return {};
}

void WebviewWindow::controller_ready(HRESULT status, ICoreWebView2Controller* controller,
                                     std::uint64_t generation) {
  const auto& wiring = backend_.wiring();
  // A web view of an environment given up since is not used.
  if (generation != backend_.generation()) {
    if (SUCCEEDED(status) && controller) controller->Close();
    return;
  }
  if (FAILED(status) || !controller) {
    // Made again from a new environment, as the engine asks of a failed
    // creation; a second failure ends the run with a message.
    const std::string why =
        "o WebView2 não pôde criar a vista da página (" + hresult_text(status) + ")";
    later([generation, why](WebviewWindow& self) { self.backend_.engine_lost(generation, why); });
    return;
  }
  controller_ = Ref<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(webview_.put())) || !webview_) return;
  if (auto styled = controller_.as<ICoreWebView2Controller2>()) {
    const COLORREF background = page_background();
    styled->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{
        255, GetRValue(background), GetGValue(background), GetBValue(background)});
  }
  fit_web_view();
  controller_->put_IsVisible(TRUE);
  // The zoom level the user chose last time, on every page; a web view made
  // again keeps the level the window had.
  if (!zoom_loaded_) {
    zoom_loaded_ = true;
    if (auto folder = backend_.data_folder()) {
      zoom_file_ = *folder / platform::path_from_text(kZoomFileName);
      zoom_level_ = load_zoom(*zoom_file_);
    }
  }
  controller_->put_ZoomFactor(zoom_level_);

  Ref<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
    // The inspector in a build made for development only.
    settings->put_AreDevToolsEnabled(build::kInspector ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
  }

  // The transport, then the page scripts, into every document.
  std::string scripts = kTransportScript;
  for (auto script : wiring.page_scripts) {
    scripts += '\n';
    scripts += script;
  }
  webview_->AddScriptToExecuteOnDocumentCreated(
      wide(scripts).c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([](HRESULT,
                                                                                   LPCWSTR) {
        return S_OK;
      }).get());

  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  EventRegistrationToken token;

  // The keys the shell handles itself. The engine waits for this handler,
  // and calls into it fail meanwhile: it only says whether the key is
  // taken, and the work is posted.
  controller_->add_AcceleratorKeyPressed(
      window_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          weak,
          [](const auto& self, ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            args->get_KeyEventKind(&kind);
            args->get_VirtualKey(&key);
            // With Alt held (and F10) the engine reports system keys.
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
                kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
              return S_OK;
            }
            if (self->take_key(key)) args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);

  // The engine's own zoom (Ctrl with the wheel) is moved onto the shell's
  // levels and kept as the keys' is.
  controller_->add_ZoomFactorChanged(
      handler<ICoreWebView2ZoomFactorChangedEventHandler>([weak](ICoreWebView2Controller*,
                                                                 IUnknown*) {
        if (auto self = weak.lock()) self->follow_engine_zoom();
        return S_OK;
      }).get(),
      &token);
  // The engine keeps a level for each site and may give a new page that
  // one, just after its content starts to load: the shell's level holds on
  // every page, so that change is undone rather than followed.
  webview_->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
            if (auto self = weak.lock()) self->page_zoom_pending_ = false;
            return S_OK;
          })
          .get(),
      &token);

  // The private origin's pages, from the embedded assets. The filter sees
  // only the top document and frames of its own origin: no other page is
  // ever served them.
  const std::string origin = private_origin(wiring.private_scheme);
  webview_->AddWebResourceRequestedFilter(wide(origin + "/*").c_str(),
                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview_->add_WebResourceRequested(
      window_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          weak,
          [origin](const auto& self, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            Ref<ICoreWebView2WebResourceRequest> request;
            if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
            const std::string uri = read_string([&](LPWSTR* out) { return request->get_Uri(out); });
            auto parts = url::parse(uri);
            std::optional<std::string> body;
            const auto& asset = self->backend_.wiring().asset;
            if (parts && url::origin(uri) == origin && asset) body = asset(parts->path);
            const bool found = body.has_value();
            const std::string content = found ? *body : std::string();
            Ref<IStream> stream = Ref<IStream>::adopt(SHCreateMemStream(
                reinterpret_cast<const BYTE*>(content.data()), static_cast<UINT>(content.size())));
            std::string type = "application/octet-stream";
            if (parts && parts->path.ends_with(".html")) type = "text/html; charset=utf-8";
            if (parts && parts->path.ends_with(".js")) type = "text/javascript; charset=utf-8";
            const std::wstring headers =
                wide("Content-Type: " + type + "\nCache-Control: no-store");
            Ref<ICoreWebView2WebResourceResponse> response;
            self->backend_.environment()->CreateWebResourceResponse(
                stream.get(), found ? 200 : 404, found ? L"OK" : L"Not Found", headers.c_str(),
                response.put());
            if (response) args->put_Response(response.get());
            return S_OK;
          })
          .get(),
      &token);

  // Navigations of the top document, through the application's policy.
  webview_->add_NavigationStarting(
      window_handler<ICoreWebView2NavigationStartingEventHandler>(
          weak,
          [](const auto& self, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            const std::string uri = read_string([&](LPWSTR* out) { return args->get_Uri(out); });
            const auto& hooks = self->spec_.hooks;
            if (!hooks.navigation || hooks.navigation(uri)) return S_OK;
            args->put_Cancel(TRUE);
            if (hooks.navigation_refused) {
              // Acted on after the engine's callback has returned.
              self->later(
                  [uri](WebviewWindow& again) { again.spec_.hooks.navigation_refused(uri); });
            }
            return S_OK;
          })
          .get(),
      &token);

  // A new document in the top frame: what the documents before asked for is
  // moot, and their listeners are gone.
  webview_->add_ContentLoading(
      handler<ICoreWebView2ContentLoadingEventHandler>([weak](
                                                           ICoreWebView2*,
                                                           ICoreWebView2ContentLoadingEventArgs*) {
        auto self = weak.lock();
        if (!self) return S_OK;
        self->frames_.forget_all(self->gone_documents_);
        self->page_zoom_pending_ = true;
        if (self->spec_.hooks.page_changed) self->spec_.hooks.page_changed();
        if (self->backend_.wiring().page_loaded) {
          self->backend_.wiring().page_loaded(self->spec_.label);
        }
        return S_OK;
      }).get(),
      &token);

  // Messages of the top document; those of frames come through each
  // frame's own event (watch_frame).
  webview_->add_WebMessageReceived(
      window_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          weak,
          [](const auto& self, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            self->take_message(self->frames_.top(), args);
            return S_OK;
          })
          .get(),
      &token);

  // No page opens a window: the application hears of the address.
  webview_->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (!args) return S_OK;
            args->put_Handled(TRUE);
            auto self = weak.lock();
            if (!self || !self->spec_.hooks.new_window) return S_OK;
            const std::string uri = read_string([&](LPWSTR* out) { return args->get_Uri(out); });
            self->later([uri](WebviewWindow& again) { again.spec_.hooks.new_window(uri); });
            return S_OK;
          })
          .get(),
      &token);

  webview_->add_PermissionRequested(
      window_handler<ICoreWebView2PermissionRequestedEventHandler>(
          weak,
          [](const auto& self, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            // The engine keeps no answer of its own: the application's table
            // decides each time.
            if (auto third = Ref<ICoreWebView2PermissionRequestedEventArgs>::share(args)
                                 .as<ICoreWebView2PermissionRequestedEventArgs3>()) {
              third->put_SavesInProfile(FALSE);
            }
            COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
            args->get_PermissionKind(&kind);
            PermissionRequest request{
                .origin = url::origin(read_string([&](LPWSTR* out) {
                            return args->get_Uri(out);
                          })).value_or("null"),
                .kinds = {permission_kind(kind)},
            };
            const auto& hooks = self->spec_.hooks;
            if (!hooks.permission_requested) {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
              return S_OK;
            }
            Ref<ICoreWebView2Deferral> deferral;
            args->GetDeferral(deferral.put());
            auto held = Ref<ICoreWebView2PermissionRequestedEventArgs>::share(args);
            auto decided = std::make_shared<bool>(false);
            hooks.permission_requested(request, [held, deferral, decided](bool granted) {
              if (std::exchange(*decided, true)) return;
              held->put_State(granted ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                      : COREWEBVIEW2_PERMISSION_STATE_DENY);
              if (deferral) deferral->Complete();
            });
            return S_OK;
          })
          .get(),
      &token);

  webview_->add_ProcessFailed(
      window_handler<ICoreWebView2ProcessFailedEventHandler>(
          weak,
          [generation](const auto& self, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            // The browser process took every web view with it: they are
            // made again, then the application shows what it shows after a
            // lost page.
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              self->later([generation](WebviewWindow& again) {
                again.backend_.engine_lost(generation, "o processo do navegador terminou");
              });
              return S_OK;
            }
            // The GPU process recovers by itself; a lost page is the
            // application's to show again.
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
              const std::string label = self->spec_.label;
              self->later([label](WebviewWindow& again) {
                if (again.backend_.wiring().web_process_gone) {
                  again.backend_.wiring().web_process_gone(label);
                }
              });
            }
            return S_OK;
          })
          .get(),
      &token);

  // The pages' notifications are the shell's to show (page_notifications.h).
  if (auto notifying = webview_.as<ICoreWebView2_24>()) {
    notifying->add_NotificationReceived(
        window_handler<ICoreWebView2NotificationReceivedEventHandler>(
            weak,
            [](const auto& self, ICoreWebView2NotificationReceivedEventArgs* args) -> HRESULT {
              self->backend_.notifications().received(args, self->notification_sender());
              return S_OK;
            })
            .get(),
        &token);
  }

  if (auto fourth = webview_.as<ICoreWebView2_4>()) {
    fourth->add_FrameCreated(
        window_handler<ICoreWebView2FrameCreatedEventHandler>(
            weak,
            [](const auto& self, ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
              Ref<ICoreWebView2Frame> frame;
              if (SUCCEEDED(args->get_Frame(frame.put())) && frame) {
                self->watch_frame(frame.get(), FrameTree::kTop);
              }
              return S_OK;
            })
            .get(),
        &token);
    fourth->add_DownloadStarting(
        window_handler<ICoreWebView2DownloadStartingEventHandler>(
            weak,
            [weak](const auto& self, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
              const auto& hooks = self->spec_.hooks;
              Ref<ICoreWebView2DownloadOperation> operation;
              args->get_DownloadOperation(operation.put());
              if (!operation) return S_OK;
              const std::string uri =
                  read_string([&](LPWSTR* out) { return operation->get_Uri(out); });
              const std::string proposed = file_name_of(
                  read_string([&](LPWSTR* out) { return args->get_ResultFilePath(out); }));
              args->put_Handled(TRUE);
              if (!hooks.download_requested) {
                args->put_Cancel(TRUE);
                return S_OK;
              }
              // The engine replaces a file it finds under the path it is
              // given: the shell names and reserves the file itself.
              auto target = hooks.download_requested(uri, proposed);
              if (!target) {
                args->put_Cancel(TRUE);
                return S_OK;
              }
              args->put_ResultFilePath(wide(*target).c_str());
              std::string path = *target;
              EventRegistrationToken state_token;
              operation->add_StateChanged(
                  handler<ICoreWebView2StateChangedEventHandler>(
                      [weak, uri, path](ICoreWebView2DownloadOperation* changed, IUnknown*) {
                        auto again = weak.lock();
                        if (!again || !changed) return S_OK;
                        COREWEBVIEW2_DOWNLOAD_STATE state{};
                        changed->get_State(&state);
                        if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
                        // An interruption that can resume is not the end.
                        BOOL can_resume = FALSE;
                        if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED &&
                            SUCCEEDED(changed->get_CanResume(&can_resume)) && can_resume) {
                          return S_OK;
                        }
                        if (again->spec_.hooks.download_finished) {
                          again->spec_.hooks.download_finished(
                              uri, path,
                              state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED
                                  ? DownloadOutcome::Succeeded
                                  : DownloadOutcome::Failed);
                        }
                        return S_OK;
                      })
                      .get(),
                  &state_token);
              return S_OK;
            })
            .get(),
        &token);
  }

  // A web view made again after the browser process ended: the
  // application decides what it shows, as after any lost page.
  if (std::exchange(web_view_lost_, false)) {
    backend_.web_view_renewed();
    if (wiring.web_process_gone) {
      pending_url_.reset();
      later([](WebviewWindow& self) {
        if (self.backend_.wiring().web_process_gone) {
          self.backend_.wiring().web_process_gone(self.spec_.label);
        }
      });
      return;
    }
  }
  const std::string entry = pending_url_ ? *pending_url_ : origin + "/" + spec_.entry;
  pending_url_.reset();
  webview_->Navigate(wide(entry).c_str());
}

void WebviewWindow::watch_frame(ICoreWebView2Frame* frame, FrameTree::Id parent) {
  auto second = Ref<ICoreWebView2Frame>::share(frame).as<ICoreWebView2Frame2>();
  // An engine without per-frame messages gives the frame no way to call.
  if (!second) return;
  // A frame already gone says nothing more, so it would never be let go.
  BOOL destroyed = FALSE;
  if (SUCCEEDED(frame->IsDestroyed(&destroyed)) && destroyed) return;
  // Nor is one kept whose parent has gone before it.
  const auto known = frames_.add(parent, second);
  if (!known) return;
  const FrameTree::Id id = *known;
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  EventRegistrationToken token;
  second->add_WebMessageReceived(
      window_handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
          weak,
          [id](const auto& self, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            // Looked up each time: a destroyed frame's entry is gone.
            if (FrameEntry* entry = self->frames_.find(id)) self->take_message(*entry, args);
            return S_OK;
          })
          .get(),
      &token);
  // A new document in the frame: its former documents' listeners are gone,
  // and so are those of the frames inside the document it leaves.
  second->add_NavigationStarting(
      handler<ICoreWebView2FrameNavigationStartingEventHandler>(
          [weak, id](ICoreWebView2Frame*, ICoreWebView2NavigationStartingEventArgs*) {
            if (auto self = weak.lock()) self->frames_.forget(id, self->gone_documents_);
            return S_OK;
          })
          .get(),
      &token);
  frame->add_Destroyed(
      handler<ICoreWebView2FrameDestroyedEventHandler>([weak, id](ICoreWebView2Frame*, IUnknown*) {
        if (auto self = weak.lock()) {
          self->frames_.remove(id, self->gone_documents_);
        }
        return S_OK;
      }).get(),
      &token);
  // The frames inside it, each watched as itself at whatever depth.
  if (auto seventh = second.as<ICoreWebView2Frame7>()) {
    seventh->add_FrameCreated(
        handler<ICoreWebView2FrameChildFrameCreatedEventHandler>(
            [weak, id](ICoreWebView2Frame* sender, ICoreWebView2FrameCreatedEventArgs* args) {
              auto self = weak.lock();
              if (!self || !args) return S_OK;
              BOOL gone = FALSE;
              if (sender && SUCCEEDED(sender->IsDestroyed(&gone)) && gone) return S_OK;
              Ref<ICoreWebView2Frame> child;
              if (SUCCEEDED(args->get_Frame(child.put())) && child) {
                self->watch_frame(child.get(), id);
              }
              return S_OK;
            })
            .get(),
        &token);
  }
}

void WebviewWindow::take_message(FrameEntry& entry,
                                 ICoreWebView2WebMessageReceivedEventArgs* args) {
  // The sender is the document the engine names, never what the message
  // says of itself.
  const std::string source = read_string([&](LPWSTR* out) { return args->get_Source(out); });
  const std::string text =
      read_string([&](LPWSTR* out) { return args->get_WebMessageAsJson(out); });
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object() || message.value("kind", "") != "invoke") return;
  const auto document = message.find("document");
  const auto id = message.find("id");
  if (document == message.end() || !document->is_string() || id == message.end() ||
      !id->is_number_integer()) {
    return;
  }
  const std::string key = document->get<std::string>();
  // A document key belongs to the frame it first came from.
  if (FrameEntry* holder = entry_of_document(key); holder && holder != &entry) return;
  if (entry.source != source) {
    // Another document now: the keys of the one before are gone.
    if (!entry.source.empty()) forget_documents(entry);
    entry.source = source;
  }
  if (std::find(entry.documents.begin(), entry.documents.end(), key) == entry.documents.end()) {
    entry.documents.push_back(key);
  }
  const std::int64_t call_id = id->get<std::int64_t>();
  const auto& wiring = backend_.wiring();
  const PageOrigin page = page_origin_of_document(source, wiring.private_scheme);
  auto refuse = [&](const std::string& why) {
    answer(entry, key, call_id, Outcome::Rejected, json_text(Json(why)));
  };
  const std::string command = message.value("cmd", "");
  if (command.empty()) return refuse(std::string(kNoCommand));
  if (wiring.admit) {
    if (auto admitted = wiring.admit(command, spec_.label, page); !admitted) {
      return refuse(admitted.error());
    }
  }
  const auto body = message.find("body");
  auto parsed = read_call_arguments(
      body != message.end() && body->is_string() ? body->get<std::string>() : std::string("{}"));
  if (!parsed) return refuse(parsed.error());
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  auto reply = std::make_shared<Responder>(
      [this_backend = &backend_, weak, key, call_id](Outcome outcome, std::string json) {
        this_backend->post([weak, key, call_id, outcome, json = std::move(json)] {
          auto self = weak.lock();
          if (!self) return;
          // Only to the document that asked, while its frame still holds it.
          if (FrameEntry* holder = self->entry_of_document(key)) {
            self->answer(*holder, key, call_id, outcome, json);
          }
        });
      });
  Invoke call{
      .command = command,
      .args = std::move(parsed).value(),
      .window = spec_.label,
      .webview = spec_.label,
      .origin = page,
      .reply = std::move(reply),
      .decoded = {},
  };
  if (wiring.invoke) wiring.invoke(std::move(call));
}

void WebviewWindow::answer(FrameEntry& entry, const std::string& document, std::int64_t id,
                           Outcome outcome, const std::string& text) {
  post_to(entry, Json{{"kind", "answer"},
                      {"document", document},
                      {"id", id},
                      {"resolved", outcome == Outcome::Resolved},
                      {"text", text}});
}

void WebviewWindow::post_to(FrameEntry& entry, const Json& message) {
  const std::wstring json = wide(json_text(message));
  if (entry.frame) {
    entry.frame->PostWebMessageAsJson(json.c_str());
  } else if (webview_) {
    webview_->PostWebMessageAsJson(json.c_str());
  }
}

void WebviewWindow::deliver_event(const PageEvent& event,
                                  std::function<void(std::vector<std::string> gone)> gone) {
  std::vector<std::string> missing = std::exchange(gone_documents_, {});
  for (const auto& listener : event.listeners) {
    FrameEntry* entry = entry_of_document(listener.document);
    // Only while the frame holds that document with the origin it listened
    // from.
    if (!entry || page_origin_of_document(entry->source, backend_.wiring().private_scheme).url !=
                      listener.origin) {
      if (!entry) missing.push_back(listener.document);
      continue;
    }
    post_to(*entry, Json{{"kind", "event"},
                         {"document", listener.document},
                         {"id", listener.id},
                         {"event", event.event},
                         {"payload", event.payload}});
  }
  if (gone && !missing.empty()) {
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    backend_.post([gone, missing = std::move(missing)]() mutable { gone(std::move(missing)); });
  }
}

void WebviewWindow::navigate(const std::string& url) {
  if (!webview_) {
    pending_url_ = url;
    return;
  }
  webview_->Navigate(wide(url).c_str());
}

void WebviewWindow::show() {
  if (!hwnd_) return;
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  if (controller_) {
    controller_->put_IsVisible(TRUE);
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  if (spec_.hooks.shown) spec_.hooks.shown();
}

void WebviewWindow::show_permission_prompt(const PermissionPrompt& prompt,
                                           std::function<void(PromptAnswer)> answered) {
  if (auto before = std::exchange(prompt_answered_, nullptr)) before(PromptAnswer::Withdrawn);
  prompt_answered_ = std::move(answered);
  // A question with the two answers: the message box's own buttons, "Sim"
  // for the first and "Não" for the second in a Portuguese Windows, named
  // in the text.
  const std::string text =
      prompt.text + "\n\n" + prompt.allow_label + ": Sim    " + prompt.block_label + ": Não";
  later([text](WebviewWindow& self) {
    if (!self.prompt_answered_) return;
    int chosen = MessageBoxW(self.hwnd_, wide(text).c_str(), wide(self.spec_.title).c_str(),
                             MB_YESNO | MB_ICONQUESTION);
    if (auto take = std::exchange(self.prompt_answered_, nullptr)) {
      take(chosen == IDYES ? PromptAnswer::Allow : PromptAnswer::Block);
    }
  });
}

void WebviewWindow::withdraw_permission_prompt() {
  if (auto before = std::exchange(prompt_answered_, nullptr)) before(PromptAnswer::Withdrawn);
}

void WebviewWindow::choose_files(const FileChooser& chooser,
                                 std::function<void(Result<ChosenFiles>)> chosen) {
  // The dialog runs a loop of its own, and a page's call arrives inside an
  // engine callback: it is posted. Its answer comes once, even when the
  // window is gone by then.
  backend_.post([weak = weak_from_this(), chooser, chosen = std::move(chosen)] {
    auto self = weak.lock();
    if (!self || !self->hwnd_) return chosen(fail("the window is closed"));
    chosen(run_file_chooser(self->hwnd_, chooser));
  });
}

MenuActions WebviewWindow::menu_actions(MenuClicked clicked) {
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  return MenuActions{
      .clicked = std::move(clicked),
      .predefined =
          [weak](PredefinedItem item) {
            auto self = weak.lock();
            if (!self) return;
            // The only window: closing it ends the application.
            if (item == PredefinedItem::CloseWindow || item == PredefinedItem::Quit) {
              self->close();
              return;
            }
            const std::string_view command = editing_command(item);
            if (command.empty() || !self->webview_) return;
            // The engine has no editing commands of its own: the focused
            // document's, in whichever frame has the focus.
            const std::wstring script = L"document.execCommand('" + wide(command) + L"')";
            self->webview_->ExecuteScript(
                script.c_str(),
                handler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) {
                  return S_OK;
                }).get());
          },
  };
}

Result<void> WebviewWindow::set_menu_bar(std::shared_ptr<MenuNode> menu, MenuClicked clicked) {
  if (!hwnd_) return fail("the window is closed");
  auto set = menus_.set_bar(hwnd_, std::move(menu), menu_actions(std::move(clicked)));
  // The web view takes what the bar leaves of the window.
  fit_web_view();
  return set;
}

Result<void> WebviewWindow::popup_menu(std::shared_ptr<MenuNode> menu,
                                       std::optional<std::pair<double, double>> at,
                                       MenuClicked clicked) {
  if (!hwnd_) return fail("the window is closed");
  if (!is_visible()) return fail("the window is hidden");
  if (!menu) return fail("only a menu can pop up");
  if (auto fits = check_menu_size(*menu); !fits) return fits;
  // A menu runs a loop of its own: never inside the engine's callback that
  // asked for it.
  later([menu, at, actions = menu_actions(std::move(clicked))](WebviewWindow& self) {
    if (self.is_visible()) self.menus_.popup(self.hwnd_, *menu, at, actions);
  });
  return {};
}

PageNotifications::Sender WebviewWindow::notification_sender() {
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  return PageNotifications::Sender{
      .allowed =
          [weak](const std::string& origin) {
            auto self = weak.lock();
            return self && self->spec_.hooks.permission_state &&
                   self->spec_.hooks.permission_state(origin, PermissionKind::Notifications) ==
                       PermissionState::Granted;
          },
      .icon = icon_,
      .present =
          [weak] {
            auto self = weak.lock();
            if (!self || !self->hwnd_) return;
            if (IsIconic(self->hwnd_)) ShowWindow(self->hwnd_, SW_RESTORE);
            self->show();
          },
      .failed =
          [weak](const std::string& named) {
            if (auto self = weak.lock()) self->tell_notification_failed(named);
          },
      .later =
          [weak](std::function<void()> task) {
            auto self = weak.lock();
            if (!self) return;
            self->later([task = std::move(task)](WebviewWindow&) { task(); });
          },
  };
}

void WebviewWindow::tell_notification_failed(const std::string& named) {
  // Every document of the page hears it, under the listener number the page
  // scripts keep for it; the one that made the notification finds it among
  // its own.
  auto tell = [&](FrameEntry& entry) {
    for (const auto& document : entry.documents) {
      post_to(entry, Json{{"kind", "event"},
                          {"document", document},
                          {"id", -1},
                          {"event", ""},
                          {"payload", named}});
    }
  };
  frames_.for_each(tell);
}

std::optional<Json> WebviewWindow::query(std::string_view name) const {
  if (!hwnd_) return std::nullopt;
  const double scale = GetDpiForWindow(hwnd_) / 96.0;
  RECT client{}, outer{};
  GetClientRect(hwnd_, &client);
  GetWindowRect(hwnd_, &outer);
  POINT origin{0, 0};
  ClientToScreen(hwnd_, &origin);
  if (name == "scale_factor") return Json(scale);
  if (name == "inner_size") {
    return Json{{"width", client.right - client.left}, {"height", client.bottom - client.top}};
  }
  if (name == "outer_size") {
    return Json{{"width", outer.right - outer.left}, {"height", outer.bottom - outer.top}};
  }
  if (name == "inner_position") return Json{{"x", origin.x}, {"y", origin.y}};
  if (name == "outer_position") return Json{{"x", outer.left}, {"y", outer.top}};
  if (name == "is_minimized") return Json(IsIconic(hwnd_) != FALSE);
  if (name == "is_maximized") return Json(IsZoomed(hwnd_) != FALSE);
  if (name == "is_visible") return Json(IsWindowVisible(hwnd_) != FALSE);
  if (name == "title") return Json(spec_.title);
  return monitor_query(hwnd_, name);
}

Result<void> WebviewWindow::toggle_inspector() {
  if (!build::kInspector) return fail("the inspector is off in this build");
  if (!webview_) return fail("the window has no web view");
  // The engine opens its inspector in a window of its own, or leaves the one
  // open as it is: it has no call that closes it, which its own window's
  // close button does.
  if (FAILED(webview_->OpenDevToolsWindow())) return fail("the inspector could not be opened");
  return {};
}

bool WebviewWindow::on_local_page() const {
  LPWSTR raw = nullptr;
  if (!webview_ || FAILED(webview_->get_Source(&raw))) return false;
  return page_origin_of_document(take_string(raw), backend_.wiring().private_scheme).kind ==
         OriginKind::Local;
}

bool WebviewWindow::take_key(UINT key) {
  // A hidden window gets no keys from the user; nothing is done for one.
  if (!is_visible()) return false;
  const bool control = GetKeyState(VK_CONTROL) < 0;
  const bool alt = GetKeyState(VK_MENU) < 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  // The menu bar's accelerators before the shell's own keys, as the page
  // chose them.
  if (menus_.accelerator(key, control, shift, alt)) return true;
  if (!control || alt) return false;
  std::optional<ZoomStep> step;
  switch (key) {
    // Ctrl++ is Ctrl+Shift+= on most layouts, so Shift may be held.
    case VK_OEM_PLUS:
    case VK_ADD:
      step = ZoomStep::In;
      break;
    case VK_OEM_MINUS:
    case VK_SUBTRACT:
      step = ZoomStep::Out;
      break;
    case '0':
    case VK_NUMPAD0:
      if (!shift) step = ZoomStep::Reset;
      break;
    // The engine's own find bar and print dialog, but not on the boot page,
    // which offers zoom and nothing else.
    case 'F':
    case 'P':
      return on_local_page();
    default:
      break;
  }
  if (!step) return false;
  later([step](WebviewWindow& self) { self.zoom(*step); });
  return true;
}

void WebviewWindow::zoom(ZoomStep step) {
  if (!controller_) return;
  apply_zoom(zoomed(zoom_level_, step));
  keep_zoom();
}

void WebviewWindow::apply_zoom(double level) {
  zoom_level_ = level;
  if (controller_) controller_->put_ZoomFactor(level);
}

void WebviewWindow::follow_engine_zoom() {
  if (!controller_) return;
  double level = zoom_level_;
  if (FAILED(controller_->get_ZoomFactor(&level))) return;
  // The shell's own level coming back.
  if (std::abs(level - zoom_level_) < 1e-6) return;
  if (std::exchange(page_zoom_pending_, false)) {
    apply_zoom(zoom_level_);
    return;
  }
  // The engine steps by levels of its own: each of its steps is one of the
  // shell's, in the same direction and within the same bounds, as Ctrl with
  // the wheel does on the other window layer.
  apply_zoom(zoomed(zoom_level_, level > zoom_level_ ? ZoomStep::In : ZoomStep::Out));
  // Kept once the gesture rests: each wheel notch is a step, and keeping
  // one waits for the disk.
  zoom_unkept_ = true;
  if (hwnd_) SetTimer(hwnd_, kZoomKeepTimer, kZoomKeepDelayMs, nullptr);
}

void WebviewWindow::keep_zoom() {
  zoom_unkept_ = false;
  if (hwnd_) KillTimer(hwnd_, kZoomKeepTimer);
  if (!zoom_file_) return;
  auto saved = save_zoom(*zoom_file_, zoom_level_);
  // Said once a run: the level still applies now.
  if (!saved && !zoom_save_failed_) {
    zoom_save_failed_ = true;
    std::fprintf(stderr, "tavro: o nível de zoom não pôde ser guardado para a próxima vez: %s\n",
                 saved.error().c_str());
  }
}

void WebviewWindow::later(std::function<void(WebviewWindow&)> step) {
  backend_.post([weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

void WebviewWindow::fit_web_view() {
  if (!controller_ || !hwnd_) return;
  RECT bounds{};
  GetClientRect(hwnd_, &bounds);
  controller_->put_Bounds(bounds);
}

LRESULT WebviewWindow::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (controller_) {
        // A minimised page is not drawn, and its work is throttled.
        controller_->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
        fit_web_view();
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO: {
      if (spec_.min_inner_size.width > 0 || spec_.min_inner_size.height > 0) {
        const UINT dpi = GetDpiForWindow(hwnd_);
        RECT frame{0, 0, MulDiv(spec_.min_inner_size.width, static_cast<int>(dpi), 96),
                   MulDiv(spec_.min_inner_size.height, static_cast<int>(dpi), 96)};
        AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize.x = frame.right - frame.left;
        info->ptMinTrackSize.y = frame.bottom - frame.top;
      }
      return 0;
    }
    case WM_TIMER:
      if (wparam == kZoomKeepTimer) {
        keep_zoom();
        return 0;
      }
      break;
    case WM_COMMAND:
      if (menus_.command(wparam, lparam)) return 0;
      break;
    case WM_CLOSE:
      if (backend_.wiring().window_closed) backend_.wiring().window_closed(spec_.label);
      ShowWindow(hwnd_, SW_HIDE);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace

Result<std::unique_ptr<Backend>> make_backend(Ref<ICoreWebView2Environment> environment,
                                              std::optional<std::filesystem::path> data_folder,
                                              EnvironmentFactory renew) {
  if (!environment) return fail("o WebView2 não deu um ambiente");
  auto backend = std::make_unique<WebviewBackend>(std::move(environment), std::move(data_folder),
                                                  std::move(renew));
  if (auto started = backend->start(); !started) return std::move(started).take_error();
  backend->watch_environment();
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace tavro::fw::webview2
