#include <glib/gstdio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/trace.h"
#include "framework/gtk/content_protocol.h"
#include "framework/gtk/gtk_window.h"
#include "framework/top_frame_rules.h"

// The window's navigation guard: which navigations of its frames the
// policy lets through, and how a refused one is held back or reported.

namespace tavro::fw::gtk {

namespace {

// How a URL that the navigation hook refused is treated while it is not yet
// known whether the top frame or a subframe is navigating: the engine asks the
// same question for both, and only the top frame's navigations are the
// window's to judge.
enum class RefusedUrl {
  // The engine loads it through its resource loader, where the top-frame
  // guard stops it for the top frame before anything is sent; a subframe
  // loads it.
  LetStart,
  // The engine cannot show it in any frame (mail, telephone and application
  // links): letting it start sends nothing anywhere. The top frame's attempt
  // fails and is judged in on_load_failed; a subframe's fails quietly.
  CannotShow,
  // Content of an embedded frame's own markup; the top frame never has a
  // reason to go there and is sent back to the entry page if it does.
  SubframeContent,
  // The engine would show it without a load that the guard could stop
  // ("about:blank") or run it rather than load it ("javascript:"), so it is
  // judged as the window's navigation at once.
  JudgeNow,
};

RefusedUrl classify_refused(std::string_view url) {
  // The engine hands over normalised URLs: the scheme is in lower case and
  // ends at the first colon.
  const std::string_view scheme = url.substr(0, url.find(':'));
  if (scheme == "http" || scheme == "https" || scheme == "data" || scheme == "blob") {
    return RefusedUrl::LetStart;
  }
  if (url == "about:srcdoc") return RefusedUrl::SubframeContent;
  if (scheme == "about" || scheme == "javascript") return RefusedUrl::JudgeNow;
  return RefusedUrl::CannotShow;
}

// Whether a redirect hop is known to belong to a subframe. The engine's
// network layer stamps the hops of a redirect with "Sec-Fetch-Dest", which no
// page can set: "document" for the top frame, "iframe", "frame", "object" or
// "embed" for a nested one. The first hop carries no such header, nor do hops
// to destinations the engine sends no fetch metadata to (plain HTTP), and
// those say nothing either way.
bool names_a_subframe(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* destination =
      headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  return destination != nullptr && g_strcmp0(destination, "document") != 0;
}

// The policy error with which the engine stops a load that a content rule
// blocks, here always the top-frame guard. The GTK API leaves the code
// unnamed; it is the engine's "blocked by content blocker".
constexpr int kPolicyErrorBlockedByContentRule = 104;

// Removes a folder that holds only files.
void remove_folder(const std::string& folder) {
  if (g_autoptr(GDir) dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      g_autofree char* path = g_build_filename(folder.c_str(), name, nullptr);
      g_unlink(path);
    }
  }
  g_rmdir(folder.c_str());
}

struct GuardCompilation {
  std::weak_ptr<GtkWebWindow> window;
  std::string folder;
  WebKitUserContentFilterStore* store;
};

}  // namespace

void GtkWebWindow::install_top_frame_guard(const std::string& entry_url) {
  entry_url_ = entry_url;
  if (!hooks_.navigation) {
    load_entry();
    return;
  }
  // The engine compiles rule lists into a store on disk. A folder of our own,
  // removed once the list is loaded, keeps nothing of the shell on disk.
  g_autofree char* folder = g_dir_make_tmp("tavro-rules-XXXXXX", nullptr);
  if (!folder) {
    load_entry();
    return;
  }
  const std::string rules = top_frame_rules(hooks_.top_frame_scope);
  g_autoptr(GBytes) source = g_bytes_new(rules.data(), rules.size());
  auto* compilation =
      new GuardCompilation{weak_from_this(), folder, webkit_user_content_filter_store_new(folder)};
  // The entry page loads once the guard is in place (or has failed), so no
  // page of the window ever runs without it when it can be had.
  webkit_user_content_filter_store_save(compilation->store, "top-frame", source, nullptr,
                                        &GtkWebWindow::on_top_frame_guard_compiled, compilation);
}

void GtkWebWindow::on_top_frame_guard_compiled(GObject* store, GAsyncResult* result,
                                               gpointer data) {
  std::unique_ptr<GuardCompilation> compilation(static_cast<GuardCompilation*>(data));
  g_autoptr(WebKitUserContentFilter) filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
  // The compiled list is mapped into memory now; its file is not needed.
  remove_folder(compilation->folder);
  g_object_unref(compilation->store);
  auto self = compilation->window.lock();
  if (!self || self->destroyed_) return;
  if (filter) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(self->view_),
                                           filter);
    self->top_frame_guarded_ = true;
  }
  // Without the guard every refused navigation is judged as the top frame's:
  // subframes of other hosts stay empty, but the window never leaves.
  self->load_entry();
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (self->hooks_.new_window && request)
      self->hooks_.new_window(webkit_uri_request_get_uri(request));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return self->decide_response(decision);
  if (!self->hooks_.navigation) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!request || !webkit_uri_request_get_uri(request)) return FALSE;
    self->decide_navigation(decision, action);
    return TRUE;
  }
  return FALSE;
}

// The engine asks the same question for navigations of the top frame and of
// every subframe, and does not say which one is asking. Allowed URLs load in
// either. A refused one that the engine loads through its resource loader is
// let start: a subframe shows it as the page meant, and the top-frame guard
// stops it in the top frame before a request leaves, which then arrives in
// on_load_failed as the window's refused navigation. One the engine cannot
// show is let start too, and fails the same way in the top frame; only a
// user's gesture hands it to the desktop at once, from whichever frame, so
// that no frame's script alone starts the mail or phone program.
//
// A refused redirect hop stops the load it belongs to, and the engine reports
// that failure under the URL the load started with, which is allowed; the
// top frame's refused hop is kept until then so the failure can be told for
// what it is. A hop known to be a subframe's is never kept: it is not the
// window's navigation, and the top frame's next failure is not its doing.
void GtkWebWindow::decide_navigation(WebKitPolicyDecision* decision,
                                     WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string url = webkit_uri_request_get_uri(request);
  // A drop the page left to the engine: the window stays on its page, and
  // nothing is handed to the desktop either.
  if (is_drop_load(url)) {
    webkit_policy_decision_ignore(decision);
    return;
  }
  if (hooks_.navigation(url)) {
    trace_phase("navigation");
    if (awaits_first_frame()) {
      hold_for_first_frame(decision);
      return;
    }
    webkit_policy_decision_use(decision);
    return;
  }
  const bool redirect = webkit_navigation_action_is_redirect(action);
  const bool subframe = redirect && names_a_subframe(request);
  const bool top_frame_hop = redirect && !subframe;
  switch (classify_refused(url)) {
    case RefusedUrl::LetStart:
      if (subframe || top_frame_guarded_) {
        if (top_frame_hop) refused_redirect_ = RefusedRedirect{url, Refusal::Pending};
        webkit_policy_decision_use(decision);
        return;
      }
      break;
    case RefusedUrl::CannotShow:
      if (!webkit_navigation_action_is_user_gesture(action)) {
        if (top_frame_hop) refused_redirect_ = RefusedRedirect{url, Refusal::Pending};
        webkit_policy_decision_use(decision);
        return;
      }
      break;
    case RefusedUrl::SubframeContent:
      webkit_policy_decision_use(decision);
      return;
    case RefusedUrl::JudgeNow:
      break;
  }
  webkit_policy_decision_ignore(decision);
  refused_outright_ = url;
  if (top_frame_hop) refused_redirect_ = RefusedRedirect{url, Refusal::Done};
  refuse_top_frame(url);
}

// Once the top frame starts a navigation, the engine shows none of the
// document it leaves but what it had already drawn, until the next document
// draws. The boot page reveals the window and leaves at once: had its first
// frame not been drawn by then, the window would stay empty for as long as
// the service takes to answer, instead of showing the loading screen. So
// while the boot page of a shown window has not drawn since the window was
// mapped, a navigation it is allowed is held until it has, and never longer
// than kFirstFrameWaitMs, after which it goes anyway. The frame is asked for
// as the window is mapped, so that it is usually there by the time the boot
// page leaves.
constexpr guint kFirstFrameWaitMs = 300;

void GtkWebWindow::window_mapped() {
  frame_since_map_ = false;
  // Only the boot page's frame is ever waited for: a remote page is not
  // asked, which would give its document a script world for nothing.
  if (committed_ && local_page_shown_) ask_for_frame();
}

void GtkWebWindow::page_committed() {
  committed_ = true;
  frame_since_map_ = false;
}

bool GtkWebWindow::awaits_first_frame() const {
  return committed_ && local_page_shown_ && !frame_since_map_ && gtk_widget_get_mapped(window_);
}

void GtkWebWindow::hold_for_first_frame(WebKitPolicyDecision* decision) {
  // Only the latest navigation is held; the engine has given up the one
  // before by asking again.
  release_held_navigation();
  held_navigation_ = WEBKIT_POLICY_DECISION(g_object_ref(decision));
  held_expiry_ = g_timeout_add(
      kFirstFrameWaitMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->held_expiry_ = 0;
        self->release_held_navigation();
        return G_SOURCE_REMOVE;
      },
      this);
  ask_for_frame();
}

void GtkWebWindow::ask_for_frame() {
  if (frame_asked_ || destroyed_) return;
  frame_asked_ = true;
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(kFrameMessage, nullptr), nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<GtkWebWindow>> weak(
            static_cast<std::weak_ptr<GtkWebWindow>*>(data));
        g_autoptr(WebKitUserMessage) answer =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        auto self = weak->lock();
        if (!self || self->destroyed_) return;
        self->frame_asked_ = false;
        // A document gone before it drew answers with an error, and so does
        // a content process without the extension: nothing is held for
        // either, and the next document is asked afresh.
        if (answer) self->frame_since_map_ = true;
        self->release_held_navigation();
      },
      new std::weak_ptr<GtkWebWindow>(weak_from_this()));
}

void GtkWebWindow::release_held_navigation() {
  if (held_expiry_ != 0) {
    g_source_remove(held_expiry_);
    held_expiry_ = 0;
  }
  if (!held_navigation_) return;
  WebKitPolicyDecision* decision = std::exchange(held_navigation_, nullptr);
  webkit_policy_decision_use(decision);
  g_object_unref(decision);
}

// The last check before the top frame shows a document, for whatever the
// guard does not cover (a data: URL the user follows): the policy is asked
// again about the URL that answered, after any redirects.
gboolean GtkWebWindow::decide_response(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  trace_phase("response");
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && hooks_.navigation && !hooks_.navigation(uri)) {
    // The load fails, and on_load_failed takes that as the refusal.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A page the engine cannot show is a file to download, as in a browser;
  // the engine on its own would drop it without a word. Attachments and
  // pages it can show keep the engine's own choice.
  if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkWebWindow::refuse_top_frame(const std::string& url) {
  if (hooks_.navigation_refused) hooks_.navigation_refused(url);
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer data) {
  // Only the top frame's loads are reported here.
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->hooks_.navigation || !uri) return FALSE;
  const std::string url = uri;
  std::optional<RefusedRedirect> redirect = std::exchange(self->refused_redirect_, std::nullopt);
  if (self->hooks_.navigation(url)) {
    // An allowed page that could not load gets the engine's error page,
    // unless the policy stopped it on its way, at a refused redirect.
    if (!redirect || !error || error->domain != WEBKIT_POLICY_ERROR) return FALSE;
    if (redirect->refusal == Refusal::Pending) {
      // A hop let start fails the load only where it is stopped: by the
      // guard, or by the engine when it cannot show it. Any other failure
      // (a download taking over the load) is not that hop's doing, and the
      // hop was then not this load's at all.
      if (error->code != kPolicyErrorBlockedByContentRule &&
          error->code != WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) {
        return FALSE;
      }
      self->refuse_top_frame(redirect->url);
    }
    return TRUE;
  }
  // A refused URL reaches the top frame only as a load let start for the
  // guard to stop: this is the window's refused navigation. The window stays
  // on its page, without an error page.
  if (url == self->refused_outright_) {
    self->refused_outright_.clear();
  } else {
    self->refuse_top_frame(url);
  }
  return TRUE;
}

}  // namespace tavro::fw::gtk
