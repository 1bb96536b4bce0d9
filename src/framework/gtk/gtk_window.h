#pragma once

#include <webkit2/webkit2.h>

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
};

// One top-level GTK window holding one WebKit web view. The window itself is
// in gtk_window.cpp, its navigation guard in gtk_window_navigation.cpp, its
// part in the web view's downloads in gtk_window_downloads.cpp and the pages'
// permission requests, their prompt and their notifications in
// gtk_window_permissions.cpp.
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
  void deliver_event(const PageEvent& event,
                     std::function<void(std::vector<std::string> gone)> gone) override;
  void navigate(const std::string& url) override;
  void show_permission_prompt(const PermissionPrompt& prompt,
                              std::function<void(PromptAnswer)> answered) override;
  void withdraw_permission_prompt() override;

  void track_download(WebKitDownload* download);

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
  gboolean decide_response(WebKitPolicyDecision* decision);
  void install_top_frame_guard(const std::string& entry_url);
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
};

}  // namespace tavro::fw::gtk
