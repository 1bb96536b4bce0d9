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
  // Where the pages' web notifications go; none shows them nowhere.
  DesktopNotifications* notifications = nullptr;
  // Where the window keeps its zoom level for the next start; none keeps it
  // for this run only.
  std::optional<std::filesystem::path> zoom_file;
};

class FindBar;

// One top-level GTK window holding one WebKit web view. The window itself is
// in gtk_window.cpp, its navigation guard in gtk_window_navigation.cpp, its
// part in the web view's downloads in gtk_window_downloads.cpp, the pages'
// permission requests, their prompt and their notifications in
// gtk_window_permissions.cpp, and what the keyboard does in it (zoom, find,
// print) in gtk_window_keys.cpp.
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
  void build_prompt_bar(GtkWidget* box);
  // Un-minimised, in front and focused: where a click on one of its
  // notifications takes the user.
  void present();
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery*, gpointer);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer);
  static void on_map(GtkWidget*, gpointer);
  static void on_initialize_notification_permissions(WebKitWebContext*, gpointer);

  // The keyboard's part (gtk_window_keys.cpp).
  void attach_keys();
  bool on_local_page() const;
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
  // notifications (and, unless the page delegates them to a frame, for the
  // location, camera and microphone), and names no origin with a request:
  // this is the origin the request speaks for. It is the engine's record of
  // the load, which no script can change.
  std::string committed_origin_;
  // The prompt bar above the web view, its text, and who hears its answer.
  GtkWidget* prompt_bar_ = nullptr;
  GtkWidget* prompt_label_ = nullptr;
  std::function<void(PromptAnswer)> prompt_answered_;
  Handovers handovers_;
  // The timer that lets go of hand-overs no call took in time, while any wait.
  guint handover_expiry_ = 0;

  // Shared only so that this header need not know the bar's type.
  std::shared_ptr<FindBar> find_bar_;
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
};

}  // namespace tavro::fw::gtk
