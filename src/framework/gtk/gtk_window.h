#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/backend.h"
#include "framework/bridge/handover.h"
#include "framework/gtk/gtk_message_bar.h"
#include "framework/gtk/gtk_notifications.h"
#include "framework/zoom.h"

namespace tavro::fw::gtk {

class GtkWebWindow;

struct WindowCallbacks {
  std::span<const std::string_view> page_scripts;
  std::function<void(const std::string& label)> web_process_gone;
  std::function<void(const std::string& label)> page_loaded;
  std::function<void(const std::string& label)> closed;
  // Whether frames of `origin` in this window may hand over large arguments.
  std::function<bool(const std::string& origin)> may_hand_over;
  // A page's call that the content process sent as a message (see
  // kInvokeMessage); the callee answers it with the message's reply.
  std::function<void(GtkWebWindow& window, WebKitUserMessage* message)> call;
  // What the download bar's buttons do with a file that arrived: open it
  // with the desktop's program for it, show it in its folder.
  std::function<void(const std::string& path)> open_file;
  std::function<void(const std::string& path)> reveal_file;
  // Where the pages' web notifications go; none shows them nowhere.
  DesktopNotifications* notifications = nullptr;
  // An event of the framework's own about what happens in the window (the
  // files the user drags over it), for the window's pages.
  std::function<void(const std::string& label, const std::string& event, const Json& payload)>
      window_event;
  // A page of the window put the focus in a field the user can type into,
  // the first time in its content process (see kEditingMessage).
  std::function<void()> editing;
  // Where the window keeps its zoom level for the next start; none keeps it
  // for this run only.
  std::optional<std::filesystem::path> zoom_file;
};

class FindBar;
class DownloadBar;

// One top-level GTK window holding one WebKit web view. The window itself is
// in gtk_window.cpp, its navigation guard in gtk_window_navigation.cpp, its
// part in the web view's downloads in gtk_window_downloads.cpp, the pages'
// permission requests, their prompt and their notifications in
// gtk_window_permissions.cpp, what the keyboard and the mouse's side buttons
// do in it (zoom, find, print, history) in gtk_window_keys.cpp, the pages'
// own dialogs and the window's close in gtk_window_dialogs.cpp, and the
// files dragged onto it in gtk_window_drops.cpp.
class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  // The web view belongs to `context`, whose data it shares.
  static Result<std::shared_ptr<GtkWebWindow>> create(const WindowSpec& spec,
                                                      const std::string& entry_url,
                                                      WebKitWebContext* context,
                                                      WindowCallbacks callbacks);
  ~GtkWebWindow() override;

  // The window that holds `view`, or null for a view that is not one of ours.
  static GtkWebWindow* from_view(WebKitWebView* view);

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void set_focus() override;
  bool is_visible() const override;
  bool is_focused() const override;
  void start_dragging() override;
  void close() override;
  std::optional<Json> query(std::string_view name) const override;
  std::optional<Json> monitor_at(double x, double y) const override;
  // The page's own title bar and the inspector (gtk_window_controls.cpp).
  Result<void> toggle_maximize() override;
  Result<void> toggle_inspector() override;
  // Menus that pages build (gtk_window_menus.cpp).
  Result<void> set_menu_bar(std::shared_ptr<MenuNode> menu, MenuClicked clicked) override;
  Result<void> popup_menu(std::shared_ptr<MenuNode> menu,
                          std::optional<std::pair<double, double>> at,
                          MenuClicked clicked) override;
  // The native file chooser (gtk_window_file_chooser.cpp).
  void choose_files(const FileChooser& chooser,
                    std::function<void(Result<ChosenFiles>)> chosen) override;
  void deliver_event(const PageEvent& event,
                     std::function<void(std::vector<std::string> gone)> gone) override;
  void navigate(const std::string& url) override;
  void show_permission_prompt(const PermissionPrompt& prompt,
                              std::function<void(PromptAnswer)> answered) override;
  void withdraw_permission_prompt() override;

  void track_download(WebKitDownload* download);

  // Cancels every print dialog that is up. Each runs a loop of its own until
  // it is answered, and the application's loop cannot end before it does.
  static void end_print_dialogs();

  // The bytes that frames of `origin` handed over for a call of this window
  // and that `refs` names; see Handovers::claim.
  Result<DecodedArguments> claim_handovers(std::string_view origin,
                                           const std::vector<HandoverRef>& refs, const Json& args) {
    return handovers_.claim(origin, refs, args);
  }
  void release_handovers(std::string_view origin, const std::vector<HandoverRef>& refs) {
    handovers_.release(origin, refs);
  }

 private:
  GtkWebWindow(std::string label, WebviewHooks hooks, WindowCallbacks callbacks)
      : label_(std::move(label)), hooks_(std::move(hooks)), callbacks_(std::move(callbacks)) {}

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer);
  static void on_top_frame_guard_compiled(GObject* store, GAsyncResult*, gpointer);

  void decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action);
  // The boot page's frame before the hand-over (gtk_window_navigation.cpp).
  void window_mapped();
  void page_committed();
  bool awaits_first_frame() const;
  void hold_for_first_frame(WebKitPolicyDecision* decision);
  void ask_for_frame();
  void release_held_navigation();
  gboolean decide_response(WebKitPolicyDecision* decision);
  void install_top_frame_guard(const std::string& entry_url);
  void load_entry();
  void complete_window();
  void refuse_top_frame(const std::string& url);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer);
  void schedule_handover_expiry();
  // Un-minimised, in front and focused: where a click on one of its
  // notifications takes the user.
  void present();
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery*, gpointer);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer);
  static void on_map(GtkWidget*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_property(GtkWidget*, GdkEventProperty*, gpointer);
  void fit_frame_to_work_area();
  static void on_initialize_notification_permissions(WebKitWebContext*, gpointer);

  // The files dragged onto the web view (gtk_window_drops.cpp).
  void attach_drops();
  void emit_window_event(const char* event, Json payload);
  void send_drag_types(const std::vector<std::string>& paths);
  void hand_dropped_files(const std::vector<std::string>& paths);
  void end_drag();
  // Whether `url` is what the last drop would make the engine load in the
  // top frame; the first such load is refused, and no other after it.
  bool is_drop_load(const std::string& url);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);

  // The pages' dialogs and the close (gtk_window_dialogs.cpp).
  void attach_dialogs();
  // Closes the page's dialog that is up, if any, with the user's answer
  // (true for OK or leaving the page).
  void answer_page_dialog(bool yes);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_view_close(WebKitWebView*, gpointer);

  // The keyboard's part (gtk_window_keys.cpp).
  void attach_keys();
  bool on_local_page() const;
  // Whether `uri` is a page of the shell's own scheme (the boot page).
  bool is_local_url(const char* uri) const;
  bool step_history(int steps);
  bool reload(bool afresh);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  bool take_key(const GdkEventKey& event);
  void zoom(ZoomStep step);
  void print_page();
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll*, gpointer);
  static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer);
  bool page_may_print();
  void watch_page_print_dialog();
  static void on_keys_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);

  std::string label_;
  WebviewHooks hooks_;
  WindowCallbacks callbacks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool destroyed_ = false;
  // The engine holds back refused loads of the top frame by itself (see
  // install_top_frame_guard), so refused URLs may be let start in subframes.
  bool top_frame_guarded_ = false;
  // The prompt bar and the keyboard are in place (complete_window).
  bool completed_ = false;
  // The last URL refused outright for the top frame, so that the failed load
  // the engine may report for it does not count as a second refusal.
  std::string refused_outright_;
  // A redirect hop refused during the top frame's load under way: whether
  // the refusal has been acted on, or waits for the load to fail.
  enum class Refusal { Done, Pending };
  struct RefusedRedirect {
    std::string url;
    Refusal refusal;
  };
  std::optional<RefusedRedirect> refused_redirect_;
  std::string entry_url_;
  // The origin of the document the top frame holds, as of its last commit.
  // The engine lets only documents of the top document's origin ask for
  // notifications, and names no origin with a request; a frame of another
  // origin that the page lets ask for the location, camera or microphone is
  // refused inside the web process by the shell's extension, never asking
  // (see content/extension.cpp). So this is the origin a request speaks
  // for. It is the engine's record of the load, which no script can change.
  std::string committed_origin_;
  // The page's dialog that is up, the engine's request it answers, its
  // entry (a prompt's), and whether it asks to leave the page.
  GtkWidget* page_dialog_ = nullptr;
  WebKitScriptDialog* page_dialog_request_ = nullptr;
  GtkWidget* page_dialog_entry_ = nullptr;
  bool page_dialog_leaving_ = false;
  // The window's minimum, as fitted to the work area, and whether the
  // window manager's frame has yet to be taken into account (on_configure).
  Size minimum_size_;
  bool fit_to_work_area_ = false;
  gint64 fit_until_ = 0;
  // The user asked to close the window, and the page has not answered yet.
  bool close_asked_ = false;
  // The prompt bar above the web view (once complete_window has built it),
  // and who hears the answer to the prompt it shows.
  std::unique_ptr<MessageBar> prompt_bar_;
  std::function<void(PromptAnswer)> prompt_answered_;
  Handovers handovers_;
  // The timer that lets go of hand-overs no call took in time, while any wait.
  guint handover_expiry_ = 0;

  // Shared only so that this header need not know the bar's type.
  std::shared_ptr<FindBar> find_bar_;
  // Beside the prompt bar (gtk_download_bar.h), for the same reason.
  std::shared_ptr<DownloadBar> download_bar_;
  // The wheel's fine steps, gathered until they make one zoom step.
  double scrolled_ = 0;
  bool zoom_save_failed_ = false;
  // A page's own print() waits, after the dialog it opened has gone, before
  // it may open another: a page that asks again whenever the dialog closes
  // would otherwise never let the user out of it. The wait doubles while the
  // page keeps asking.
  std::chrono::steady_clock::time_point page_print_ended_{};
  std::chrono::steady_clock::duration page_print_pause_{};
  bool page_print_refusal_told_ = false;
  // Whether the page last committed is the boot page (or none has yet).
  bool local_page_shown_ = true;
  // Whether any document has committed, whether the one shown has drawn
  // since it committed and the window was last mapped, whether a frame has
  // been asked of it, and the navigation held until it has drawn (see
  // hold_for_first_frame).
  bool committed_ = false;
  bool frame_since_map_ = false;
  bool frame_asked_ = false;
  WebKitPolicyDecision* held_navigation_ = nullptr;
  guint held_expiry_ = 0;

  // The drag over the web view (only compared, never used), the paths of
  // its files and every URL it carries, and whether the page has heard of
  // it; a leave waiting to see whether a drop follows.
  GdkDragContext* drag_ = nullptr;
  std::vector<std::string> drag_paths_;
  std::vector<std::string> drag_urls_;
  bool drag_told_ = false;
  int drag_x_ = 0;
  int drag_y_ = 0;
  guint drag_leave_idle_ = 0;
  // What the last drop would make the engine load, until it tries or the
  // timer ends the wait.
  std::vector<std::string> drop_loads_;
  guint drop_load_expiry_ = 0;
};

}  // namespace tavro::fw::gtk
