#pragma once

// The seam between the framework's neutral half and a window system. The GTK
// and WebKitGTK implementation lives in framework/gtk/; a WebView2 one would sit
// beside it. Everything here except Backend::post and Backend::exit is called
// on the main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/bridge/event_bus.h"
#include "framework/bridge/invoke.h"
#include "framework/menu_model.h"

namespace tavro::fw {

struct Size {
  int width = 0;
  int height = 0;
};

enum class DownloadOutcome { Succeeded, Failed };

// What a page may ask the engine to let it use. The engine names more kinds
// than the application grants; each one has its row in the shell's table of
// permissions.
enum class PermissionKind {
  Notifications,
  Geolocation,
  Camera,
  Microphone,
  ScreenCapture,
  PointerLock,
  StorageAccess,
  MediaKeys,
  DeviceInfo,
  Clipboard,
  MediaPlugins,
  Unknown,
};

// One request of a page, from the origin of the document that asked, as the
// engine (never the page) reports it. A page may ask for several kinds at
// once (a camera and a microphone for a call).
struct PermissionRequest {
  std::string origin;
  std::vector<PermissionKind> kinds;
};

// What a page is told when it only asks whether it holds a permission.
enum class PermissionState { Granted, Denied, Prompt };

// The question put to the user in the window.
struct PermissionPrompt {
  std::string text;
  std::string allow_label;
  std::string block_label;
};

enum class PromptAnswer { Allow, Block, Withdrawn };

// Where the top frame of a web view may go, stated so that an engine can check
// it by itself before a load sends anything: URLs of `schemes`, and URLs whose
// host is one of `hosts` or a subdomain of one (any scheme, port or user
// information). It restates the allow rules of the navigation hook.
struct TopFrameScope {
  std::vector<std::string> schemes;
  std::vector<std::string> hosts;
};

// What a web view asks of the application while it runs. Every hook is called
// on the main thread.
struct WebviewHooks {
  // Judges a URL for the top frame; true lets it load there. It must not act
  // on its answer: an engine that learns only later whether the top frame or
  // a subframe navigates may ask it about either. Subframe loads are not
  // navigations of the window and are never held back.
  std::function<bool(const std::string& url)> navigation;
  // The top frame was kept from loading `url`, which the navigation hook
  // refused. Whatever a refusal brings about happens here, once.
  std::function<void(const std::string& url)> navigation_refused;
  // The navigation hook's allow rules in a form the engine checks itself. A
  // window layer whose engine cannot tell the top frame's navigations from a
  // subframe's in advance lets refused ones start and relies on this to stop
  // the top frame's before any request leaves.
  TopFrameScope top_frame_scope;
  // Called when a page asks for a new window; the framework never opens one.
  std::function<void(const std::string& url)> new_window;
  // A download starts: returns the path the engine must write to, or nothing
  // to let the engine choose. May fail; the download is then cancelled. The
  // engine writes beside that path too, under names of its own, and replaces
  // what it finds there: the path should lie in a folder of the caller's own.
  std::function<Result<std::string>(const std::string& url, const std::string& proposed_name)>
      download_requested;
  // A download ended. Answers where the file now is, or nothing when it did
  // not arrive.
  std::function<std::optional<std::string>(
      const std::string& url, const std::optional<std::string>& path, DownloadOutcome outcome)>
      download_finished;
  // A page asks for a permission; `decide` takes the answer (true grants)
  // once, now or later. A request that is never decided is refused when the
  // engine lets it go.
  std::function<void(const PermissionRequest& request, std::function<void(bool granted)> decide)>
      permission_requested;
  // A page asks whether `origin` holds the permission `kind`, without asking
  // for it.
  std::function<PermissionState(const std::string& origin, PermissionKind kind)> permission_state;
  // The origins whose notifications the user allowed (true) or blocked
  // (false), for the engine to know before a page asks: a page that was
  // allowed in an earlier run shows its notifications without asking again.
  std::function<std::vector<std::pair<std::string, bool>>()> notification_answers;
  // The web view committed a new page: what the page before asked for is moot.
  std::function<void()> page_changed;
  // A subframe of the page went (removed, or it navigated) while a request
  // of it was unanswered. No request names its frame, so whatever the page
  // asked that is still unanswered is moot too.
  std::function<void()> asking_frame_gone;
  // The window has become visible.
  std::function<void()> shown;
};

struct WindowSpec {
  std::string label;
  std::string entry;  // a key of the embedded assets, e.g. "index.html"
  std::string title;
  Size inner_size;
  Size min_inner_size;
  bool centered = true;  // on the primary monitor
  bool visible = false;
  std::span<const std::uint8_t> icon_rgba;  // 32 x 32 RGBA
  WebviewHooks hooks;
};

// One event on its way to the listening documents of a window's page.
struct PageEvent {
  std::string event;
  std::string payload;  // JSON text; the page parses it
  std::vector<PageListener> listeners;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  std::string ok_label;      // empty: the platform's "OK"
  std::string cancel_label;  // empty: a dialog with one button
};

// A native chooser of files or folders, over the window that asked.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};
struct FileChooser {
  bool save = false;       // otherwise it opens
  bool directory = false;  // folders instead of files (opening only)
  bool multiple = false;   // more than one (opening only)
  std::string title;       // empty: the platform's own
  // A folder to start in, or a file: its folder, and when saving its name.
  std::string default_path;
  std::vector<FileFilter> filters;
};
// The paths chosen, or nothing when the user cancelled.
using ChosenFiles = std::optional<std::vector<std::string>>;

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  virtual void start_dragging() = 0;
  virtual void close() = 0;
  // Read-only queries the page API offers ("inner_size", "scale_factor", ...).
  // Returns nothing for a query this window system cannot answer.
  virtual std::optional<Json> query(std::string_view name) const = 0;
  // The monitor that holds the desktop's point (x, y) in physical pixels,
  // described as query("current_monitor") describes one; null when no
  // monitor holds it, nothing when this window system cannot tell.
  virtual std::optional<Json> monitor_at(double x, double y) const {
    (void)x;
    (void)y;
    return std::nullopt;
  }
  // Maximizes the window, or gives it back the size it had when it is
  // maximized (for a page that draws its own title bar).
  virtual Result<void> toggle_maximize() { return fail("this window cannot be maximized"); }
  // Opens the engine's inspector for the window's page, or closes it.
  virtual Result<void> toggle_inspector() { return fail("this window has no inspector"); }
  // Puts `menu` in the window as its menu bar, replacing one shown before;
  // null takes it away. `clicked` hears the items the user picks, on the main
  // thread. Shown again after a change to the tree, the bar shows the change.
  virtual Result<void> set_menu_bar(std::shared_ptr<MenuNode> menu, MenuClicked clicked) {
    (void)menu;
    (void)clicked;
    return fail("this window has no menu bar");
  }
  // Pops `menu` up over the window: at (x, y) in logical pixels of the
  // window when given, else at the pointer.
  virtual Result<void> popup_menu(std::shared_ptr<MenuNode> menu,
                                  std::optional<std::pair<double, double>> at,
                                  MenuClicked clicked) {
    (void)menu;
    (void)at;
    (void)clicked;
    return fail("this window cannot show menus");
  }
  // Shows `chooser` without blocking; `chosen` hears the answer once, on the
  // main thread.
  virtual void choose_files(const FileChooser& chooser,
                            std::function<void(Result<ChosenFiles>)> chosen) {
    (void)chooser;
    chosen(fail("this window system has no file chooser"));
  }
  // Hands `event` to each listener's own document: only while its frame
  // still holds that document and the document still has the origin it
  // listened from; nothing of it reaches any other frame or document.
  // `gone` hears, on the main thread, the keys of listening documents that
  // no longer exist.
  virtual void deliver_event(const PageEvent& event,
                             std::function<void(std::vector<std::string> gone)> gone) = 0;
  virtual void navigate(const std::string& url) = 0;
  // Puts `prompt` in the window, replacing one shown before (whose answer
  // is then Withdrawn). `answered` hears the user's answer once, on the main
  // thread; Withdrawn when the prompt goes without one.
  virtual void show_permission_prompt(const PermissionPrompt& prompt,
                                      std::function<void(PromptAnswer)> answered) = 0;
  virtual void withdraw_permission_prompt() = 0;
};

// An icon in the desktop's tray (its status area), with what it shows.
struct TrayIcon {
  std::string id;
  std::string title;
  std::string tooltip;
  std::shared_ptr<const Image> icon;
  std::shared_ptr<MenuNode> menu;  // none: no menu
  bool visible = true;
  bool menu_on_left_click = true;
};
struct TrayHooks {
  // A click on the icon that shows no menu: "Left", "Middle" or "Right",
  // and where on the screen.
  std::function<void(const std::string& id, std::string_view button, int x, int y)> clicked;
  MenuClicked menu_clicked;
};

// What a backend whose desktop has no tray writes on standard error, once a
// run, the first time an icon cannot be shown; `why` is the failure.
inline std::string no_tray_warning(const std::string& why) {
  return "tavro: aviso: a área de notificação do ambiente não está disponível; nenhum ícone é "
         "mostrado ali (" +
         why + ")\n";
}

class Backend {
 public:
  virtual ~Backend() = default;

  // Hands `task` to the main thread. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Connects the backend to the application: where page calls go, where the
  // embedded assets and page scripts come from.
  struct Wiring {
    std::function<void(Invoke call)> invoke;
    std::function<std::optional<std::string>(std::string_view key)> asset;
    std::span<const std::string_view> page_scripts;
    std::string private_scheme;
    // Context::preconnect, for the pages the private scheme serves.
    std::vector<std::string> preconnect;
    // The web view's data folders are named by this (the application
    // identifier); earlier versions named them after the program
    // (`former_data_name`), and what they kept there is moved over once.
    std::string data_name;
    std::string former_data_name;
    // The access check for a call of `command` from a page of `origin` in
    // the window `label`, as the transport can run it before it reads the
    // call's body: a refused call is answered with the refusal at once.
    std::function<Result<void>(std::string_view command, const std::string& label,
                               const PageOrigin& origin)>
        admit;
    // Who may call each command at all (CallerTable::to_text), for the
    // transport to refuse the calls of anyone else before their bodies reach
    // this process.
    std::string callers;
    // Whether pages of `origin` in the window `label` may hand over large
    // arguments beside their calls: only those the access check lets call a
    // command that takes such an argument.
    std::function<bool(const std::string& label, const PageOrigin& origin)> may_hand_over;
    // The engine lost a web view's content process; the application decides
    // what the window shows next.
    std::function<void(const std::string& label)> web_process_gone;
    // The web view with this label committed a new page: listeners of the
    // page before it are gone.
    std::function<void(const std::string& label)> page_loaded;
    // The user closed the window with this label.
    std::function<void(const std::string& label)> window_closed;
    // An event of the framework's own from the window with this label (the
    // files dragged onto it), for the pages of that window.
    std::function<void(const std::string& label, const std::string& event, const Json& payload)>
        window_event;
    // How the application names itself in the desktop's notifications: its
    // name, and the name of its icon in the icon theme.
    std::string notification_app_name;
    std::string notification_icon;
  };
  // Fails when the window layer cannot run the application's web content as
  // it must (its sandbox refused): nothing is shown then.
  virtual Result<void> wire(Wiring wiring) = 0;
  // The application's data folder, beside the web view's own data, once
  // wire() has found that it can be used this run; nothing when the run
  // keeps its data in memory. What the application keeps of its own (the
  // zoom level, the answers to permission prompts) goes there or nowhere.
  virtual std::optional<std::filesystem::path> data_folder() const = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;

  // Runs the event loop until exit() is called; calls `ready` once on the main
  // thread when the loop starts. Returns the exit code.
  virtual int run(const std::function<void()>& ready) = 0;
  // Asks the loop to end with `code`. Safe from any thread.
  virtual void exit(int code) = 0;
  // Lets the engine finish before the process ends without the loop's own
  // end (run() does the same when the loop ends): what it keeps on disk is
  // written. Called on the main thread once the windows are closed.
  virtual void finish_engine() = 0;

  // Desktop services.
  virtual Result<void> open_with_default_handler(const std::string& url) = 0;
  // Shows the folder that holds the item at `path`, with the item selected
  // where the desktop can do that. Only ever a folder is opened, never the
  // item itself.
  virtual Result<void> reveal_in_file_manager(const std::string& path) = 0;
  // Puts the icon `icon.id` in the desktop's tray, or shows it anew as it is
  // now. Fails when the desktop has no tray.
  virtual Result<void> show_tray(const TrayIcon& icon, TrayHooks hooks) {
    (void)icon;
    (void)hooks;
    return fail("this desktop has no tray");
  }
  virtual void remove_tray(const std::string& id) { (void)id; }
  // Shows a dialog without blocking; `answered` gets true for the affirmative
  // button. It is called on the main thread.
  virtual void show_message(const MessageDialog& dialog,
                            std::function<void(bool affirmative)> answered) = 0;
};

}  // namespace tavro::fw
