#include "framework/gtk/gtk_window.h"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "core/trace.h"
#include "core/url.h"
#include "framework/gtk/content_protocol.h"
#include "framework/gtk/gtk_download_bar.h"

namespace tavro::fw::gtk {

namespace {

constexpr const char* kSelfKey = "tavro-window";

GdkPixbuf* icon_pixbuf(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != 32 * 32 * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The first page of the service that answers makes this process read the
// server's certificate, which loads GIO's TLS backend (GnuTLS and the
// libraries it brings) on the main thread, between the response and the
// engine's decision on it: some 5 ms on the way to the page. The engine reads
// the public suffix list there too, as it decides on the navigation to it.
// Both are loaded once, on a thread of its own, while the engine starts its
// processes and this process has nothing else to do. Without a thread, they
// are loaded when needed, as before.
void load_tls_ahead() {
  static std::once_flag once;
  std::call_once(once, [] {
    GThread* thread = g_thread_try_new(
        "tavro-tls",
        +[](gpointer) -> gpointer {
          g_tls_backend_get_default();
          soup_tld_get_base_domain("tavro.example.com", nullptr);
          return nullptr;
        },
        nullptr, nullptr);
    if (thread) g_thread_unref(thread);
  });
}

Json size_json(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}

// Where the pointer is on the screen, if the display has one.
std::optional<std::pair<int, int>> pointer_position(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::pair(x, y);
}

// How long after its first frame a window is still fitted to the work area.
constexpr gint64 kFrameSettlesUs = 2 * G_USEC_PER_SEC;

// The primary monitor, or the first where none is marked primary.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor;
}

// GTK's own centring picks the monitor under the pointer, so where the window
// opened would depend on where the mouse happened to rest. The window belongs
// on the primary monitor. The sum is GTK's: the window's size centred in the
// monitor's work area, its top-left corner kept inside that area. As with GTK,
// the size is the window's own, without a frame the window manager may add.
void centre_on_primary_monitor(GtkWindow* window, int width, int height) {
  GdkMonitor* monitor = primary_monitor(gtk_widget_get_display(GTK_WIDGET(window)));
  if (!monitor) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int x = area.x + (area.width - width) / 2;
  const int y = area.y + (area.height - height) / 2;
  gtk_window_move(window, std::max(x, area.x), std::max(y, area.y));
}

// The primary monitor's work area, in the window's own pixels.
std::optional<GdkRectangle> primary_work_area(GtkWidget* window) {
  GdkMonitor* monitor = primary_monitor(gtk_widget_get_display(window));
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

void set_minimum_size(GtkWindow* window, Size minimum) {
  if (minimum.width <= 0 && minimum.height <= 0) return;
  GdkGeometry hints{};
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(area.width, area.height, scale)},
              {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
              {"scaleFactor", scale}};
}

}  // namespace

Result<std::shared_ptr<GtkWebWindow>> GtkWebWindow::create(const WindowSpec& spec,
                                                           const std::string& entry_url,
                                                           WebKitWebContext* context,
                                                           WindowCallbacks callbacks) {
  std::shared_ptr<GtkWebWindow> self(
      new GtkWebWindow(spec.label, spec.hooks, std::move(callbacks)));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (std::string_view script : self->callbacks_.page_scripts) {
    std::string source(script);
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  // The engine asks for the notification answers as it starts a web
  // process, the first one for this view among them.
  self->context_ = context;
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(&GtkWebWindow::on_initialize_notification_permissions), self.get());
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!self->view_) return fail("failed to create the web view");
  if (build::kInspector) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(self->view_), TRUE);
  }
  g_object_set_data(G_OBJECT(self->view_), kSelfKey, self.get());

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!self->window_) return fail("failed to create the window");
  GtkWindow* window = GTK_WINDOW(self->window_);
  gtk_window_set_title(window, spec.title.c_str());
  // The sizes asked for are those on a screen that can hold them: on a
  // smaller one (or a larger scale) the window, and its minimum, are as
  // large as the primary monitor's work area.
  Size inner = spec.inner_size;
  Size minimum = spec.min_inner_size;
  if (auto area = primary_work_area(self->window_)) {
    inner = {std::min(inner.width, area->width), std::min(inner.height, area->height)};
    self->fit_to_work_area_ = true;
  }
  minimum = {std::min(minimum.width, inner.width), std::min(minimum.height, inner.height)};
  self->minimum_size_ = minimum;
  gtk_window_set_default_size(window, inner.width, inner.height);
  set_minimum_size(window, minimum);
  if (spec.centered) centre_on_primary_monitor(window, inner.width, inner.height);
  if (GdkPixbuf* icon = icon_pixbuf(spec.icon_rgba)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(self->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(GTK_WIDGET(self->view_));
  gtk_widget_show(box);

  GtkWebWindow* raw = self.get();
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), raw);
  g_signal_connect(self->view_, "create", G_CALLBACK(&GtkWebWindow::on_create), raw);
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), raw);
  g_signal_connect(self->view_, "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed), raw);
  g_signal_connect(self->view_, "web-process-terminated",
                   G_CALLBACK(&GtkWebWindow::on_web_process_terminated), raw);
  g_signal_connect(self->view_, "user-message-received", G_CALLBACK(&GtkWebWindow::on_user_message),
                   raw);
  g_signal_connect(self->view_, "permission-request",
                   G_CALLBACK(&GtkWebWindow::on_permission_request), raw);
  g_signal_connect(self->view_, "query-permission-state",
                   G_CALLBACK(&GtkWebWindow::on_query_permission_state), raw);
  g_signal_connect(self->view_, "show-notification",
                   G_CALLBACK(&GtkWebWindow::on_show_notification), raw);
  g_signal_connect(self->window_, "map", G_CALLBACK(&GtkWebWindow::on_map), raw);
  self->attach_drops();
  g_signal_connect(self->window_, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), raw);
  g_signal_connect(self->window_, "property-notify-event", G_CALLBACK(&GtkWebWindow::on_property),
                   raw);
  g_signal_connect(self->window_, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), raw);
  self->attach_dialogs();

  if (spec.visible) gtk_widget_show(self->window_);
  self->install_top_frame_guard(entry_url);
  return self;
}

GtkWebWindow::~GtkWebWindow() {
  if (handover_expiry_ != 0) g_source_remove(handover_expiry_);
  if (drag_leave_idle_ != 0) g_source_remove(drag_leave_idle_);
  if (drop_load_expiry_ != 0) g_source_remove(drop_load_expiry_);
  release_held_navigation();
  answer_page_dialog(false);
  if (!destroyed_ && window_) {
    // The application is going away: no callback may reach it any more.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    destroyed_ = true;
    gtk_widget_destroy(window_);
  }
  if (context_) g_signal_handlers_disconnect_by_data(context_, this);
}

GtkWebWindow* GtkWebWindow::from_view(WebKitWebView* view) {
  if (!WEBKIT_IS_WEB_VIEW(view)) return nullptr;
  return static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), kSelfKey));
}

// The window manager's frame is known only once the window is on the screen.
// The first time it is, a window that with it would reach past the work area
// is made smaller by the frame's size, and its minimum with it, and centred
// again; after that (or a moment after the first frame) its size is the
// user's.
gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<GtkWebWindow*>(data)->fit_frame_to_work_area();
  return FALSE;
}

// The window manager says how large its frame is in a property of the
// window, which may come after the window was placed.
gboolean GtkWebWindow::on_property(GtkWidget*, GdkEventProperty* event, gpointer data) {
  if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
    static_cast<GtkWebWindow*>(data)->fit_frame_to_work_area();
  }
  return FALSE;
}

void GtkWebWindow::fit_frame_to_work_area() {
  if (destroyed_ || !fit_to_work_area_) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !gtk_widget_get_mapped(window_)) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  // No frame yet, or none at all.
  if (frame.width <= width && frame.height <= height) return;
  // The window manager may put the frame together in steps (the borders,
  // then the title bar): frames are looked at for a moment after the first.
  const gint64 now = g_get_monotonic_time();
  if (fit_until_ == 0) fit_until_ = now + kFrameSettlesUs;
  if (now > fit_until_) {
    fit_to_work_area_ = false;
    return;
  }
  auto area = primary_work_area(window_);
  if (!area) return;
  const int over_x = std::max(0, frame.width - area->width);
  const int over_y = std::max(0, frame.height - area->height);
  if (over_x == 0 && over_y == 0) return;
  int inner_width = 0, inner_height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &inner_width, &inner_height);
  const Size fitted{std::max(1, inner_width - over_x), std::max(1, inner_height - over_y)};
  minimum_size_ = {std::min(minimum_size_.width, fitted.width),
                   std::min(minimum_size_.height, fitted.height)};
  set_minimum_size(GTK_WINDOW(window_), minimum_size_);
  gtk_window_resize(GTK_WINDOW(window_), fitted.width, fitted.height);
  const int outer_width = frame.width - over_x;
  const int outer_height = frame.height - over_y;
  gtk_window_move(GTK_WINDOW(window_), area->x + (area->width - outer_width) / 2,
                  area->y + (area->height - outer_height) / 2);
}

void GtkWebWindow::show() {
  if (!destroyed_) gtk_widget_show(window_);
}

void GtkWebWindow::hide() {
  if (!destroyed_) gtk_widget_hide(window_);
}

void GtkWebWindow::set_focus() {
  if (!destroyed_) gtk_window_present(GTK_WINDOW(window_));
}

bool GtkWebWindow::is_visible() const {
  return !destroyed_ && gtk_widget_get_visible(window_);
}

bool GtkWebWindow::is_focused() const {
  return !destroyed_ && gtk_window_is_active(GTK_WINDOW(window_));
}

void GtkWebWindow::start_dragging() {
  if (destroyed_) return;
  // Dragging starts from the pointer's current place, as if the title bar
  // had been grabbed there.
  auto pointer = pointer_position(gtk_widget_get_display(window_));
  if (!pointer) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, pointer->first, pointer->second,
                             gtk_get_current_event_time());
}

void GtkWebWindow::close() {
  if (!destroyed_) gtk_window_close(GTK_WINDOW(window_));
}

std::optional<Json> GtkWebWindow::query(std::string_view name) const {
  if (destroyed_) return std::nullopt;
  GtkWindow* window = GTK_WINDOW(window_);
  int scale = gtk_widget_get_scale_factor(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (name == "scale_factor") return Json(scale);
  if (name == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return size_json(w, h, scale);
  }
  if (name == "outer_size") {
    if (!gdk) return size_json(0, 0, scale);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width, frame.height, scale);
  }
  if (name == "inner_position") {
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  if (name == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  if (name == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (name == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (name == "is_maximized") return Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (name == "is_decorated") return Json(gtk_window_get_decorated(window) != FALSE);
  if (name == "is_resizable") return Json(gtk_window_get_resizable(window) != FALSE);
  if (name == "is_maximizable" || name == "is_minimizable") return Json(true);
  if (name == "is_closable") return Json(gtk_window_get_deletable(window) != FALSE);
  if (name == "is_enabled") return Json(gtk_widget_is_sensitive(window_) != FALSE);
  if (name == "is_always_on_top") return Json(false);
  if (name == "title") {
    const char* title = gtk_window_get_title(window);
    return Json(title ? title : "");
  }
  if (name == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (name == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (name == "current_monitor") {
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display));
  }
  if (name == "available_monitors") {
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return all;
  }
  if (name == "cursor_position") {
    auto [x, y] = pointer_position(display).value_or(std::pair(0, 0));
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  return std::nullopt;
}

std::optional<Json> GtkWebWindow::monitor_at(double x, double y) const {
  if (destroyed_) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(window_);
  // The point is in physical pixels, each monitor's geometry in logical ones
  // of its own scale.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
        y < (area.y + area.height) * scale) {
      return monitor_json(monitor);
    }
  }
  return Json(nullptr);
}

// Events go to the page's content process, whose extension knows every
// frame and the document it holds; see kEventMessage.
void GtkWebWindow::deliver_event(const PageEvent& event,
                                 std::function<void(std::vector<std::string> gone)> gone) {
  if (destroyed_ || event.listeners.empty()) return;
  GVariantBuilder listeners;
  g_variant_builder_init(&listeners, G_VARIANT_TYPE("a(sst)"));
  for (const PageListener& listener : event.listeners) {
    g_variant_builder_add(&listeners, "(sst)", listener.document.c_str(), listener.origin.c_str(),
                          static_cast<guint64>(listener.id));
  }
  GVariant* parameters =
      g_variant_new("(ssa(sst))", event.event.c_str(), event.payload.c_str(), &listeners);
  auto* answered = new std::function<void(std::vector<std::string>)>(std::move(gone));
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(kEventMessage, parameters), nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::vector<std::string>)>> callback(
            static_cast<std::function<void(std::vector<std::string>)>*>(data));
        // No answer (no extension, or the content process went away) means
        // nothing was delivered; the listeners stay until their page goes.
        g_autoptr(WebKitUserMessage) reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        GVariant* keys = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        if (!keys || !g_variant_is_of_type(keys, G_VARIANT_TYPE("(as)"))) return;
        std::vector<std::string> missing;
        g_autoptr(GVariantIter) iter = nullptr;
        const char* key = nullptr;
        g_variant_get(keys, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &key)) missing.emplace_back(key);
        if (!missing.empty() && *callback) (*callback)(std::move(missing));
      },
      answered);
}

// The main thread waits for the engine to start its processes once the
// entry page is asked for, so a hidden window gets its surfaces built then:
// revealing it later only maps it, instead of building them between the boot
// page's call and the navigation to the service.
void GtkWebWindow::load_entry() {
  trace_phase("entry");
  webkit_web_view_load_uri(view_, entry_url_.c_str());
  complete_window();
  if (!gtk_widget_get_visible(window_)) gtk_widget_realize(window_);
  load_tls_ahead();
}

// What only a shown page needs: the prompt bar above the web view, hidden
// until a page asks, and the keyboard. Built once the entry page has been
// asked for, while the engine starts its processes, rather than before the
// asking, which waits for it; no page can be shown or take a key before.
void GtkWebWindow::complete_window() {
  if (completed_) return;
  completed_ = true;
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window_));
  prompt_bar_ = std::make_unique<MessageBar>(GTK_MESSAGE_QUESTION);
  gtk_box_pack_start(GTK_BOX(box), prompt_bar_->widget(), FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), prompt_bar_->widget(), 0);
  // Below the prompt, so that the two never cover each other.
  download_bar_ = std::make_shared<DownloadBar>(DownloadBar::Actions{
      .open = callbacks_.open_file,
      .reveal = callbacks_.reveal_file,
  });
  gtk_box_pack_start(GTK_BOX(box), download_bar_->widget(), FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), download_bar_->widget(), 1);
  attach_keys();
}

void GtkWebWindow::navigate(const std::string& url) {
  if (!destroyed_) webkit_web_view_load_uri(view_, url.c_str());
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // No second window, ever. A script's window.open arrives here without a
  // policy decision first, so the hook hears of it here.
  auto* self = static_cast<GtkWebWindow*>(data);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  if (self->hooks_.new_window && request)
    self->hooks_.new_window(webkit_uri_request_get_uri(request));
  return nullptr;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // A refused redirect belongs to the top frame's load under way, if to any.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
    self->refused_redirect_.reset();
  if (event == WEBKIT_LOAD_FINISHED) trace_phase("load-finished");
  if (event != WEBKIT_LOAD_COMMITTED) return;
  trace_phase("load-committed");
  self->page_committed();
  // Nothing the page before handed over can be claimed any more.
  self->handovers_.clear();
  const char* uri = webkit_web_view_get_uri(view);
  self->committed_origin_ = uri ? url::origin(uri).value_or("") : "";
  if (self->callbacks_.page_loaded) self->callbacks_.page_loaded(self->label_);
  if (self->hooks_.page_changed) self->hooks_.page_changed();
  // The top frame shows a document that the policy refuses, which only a
  // load that no earlier check could stop brings about (a subframe's
  // "about:srcdoc" forced into the top frame). The page it replaced is gone,
  // so the window starts again from its entry page rather than stay there.
  if (self->hooks_.navigation && uri && self->entry_url_ != uri && !self->hooks_.navigation(uri)) {
    self->refuse_top_frame(uri);
    webkit_web_view_load_uri(view, self->entry_url_.c_str());
  }
}

// The page's content process hands over the decoded bytes of a large call
// argument in a memory file (see the content-process extension), with the
// origin of the frame that handed them over. The answer carries the name the
// call will use, or why the bytes were refused.
gboolean GtkWebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const char* kind = webkit_user_message_get_name(message);
  if (g_strcmp0(kind, kInvokeMessage) == 0) {
    if (self->callbacks_.call) {
      self->callbacks_.call(*self, message);
    } else {
      webkit_user_message_send_reply(
          message,
          webkit_user_message_new(kInvokeMessage,
                                  g_variant_new("(bs)", FALSE, "\"the shell takes no calls\"")));
    }
    return TRUE;
  }
  if (g_strcmp0(kind, kEditingMessage) == 0) {
    if (self->callbacks_.editing) self->callbacks_.editing();
    return TRUE;
  }
  if (g_strcmp0(kind, kAskingFrameGoneMessage) == 0) {
    if (self->hooks_.asking_frame_gone) self->hooks_.asking_frame_gone();
    return TRUE;
  }
  if (g_strcmp0(kind, kHandoverMessage) != 0) return FALSE;
  auto answer = [message](const std::string& id, const std::string& error) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(kHandoverMessage,
                                         g_variant_new("(ss)", id.c_str(), error.c_str())));
  };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ts)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1) {
    answer("", "a handover carries one size, one origin and one file");
    return TRUE;
  }
  guint64 size = 0;
  const char* origin_text = nullptr;
  g_variant_get(parameters, "(t&s)", &size, &origin_text);
  const std::string origin = origin_text ? origin_text : "";
  // Only frames whose calls the access check would admit may make the
  // window keep bytes for them; the others' calls go as text and are
  // refused before their body is read.
  if (origin.empty() || !self->callbacks_.may_hand_over ||
      !self->callbacks_.may_hand_over(origin)) {
    answer("", "this origin may not hand over arguments");
    return TRUE;
  }
  // The list keeps its own descriptor; this is a duplicate of it.
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  auto bytes = platform::SealedBytes::adopt(fd, size);
  if (!bytes) {
    answer("", bytes.error());
    return TRUE;
  }
  auto name = self->handovers_.put(origin, std::move(bytes).value());
  answer(name.value_or(""), name ? "" : "more bytes than a window keeps for an origin's calls");
  self->schedule_handover_expiry();
  return TRUE;
}

// Hand-overs that no call takes are let go when they are due, not only when
// the next one arrives: otherwise a page could leave the shell holding its
// bytes for as long as it likes.
void GtkWebWindow::schedule_handover_expiry() {
  if (handover_expiry_ != 0 || destroyed_) return;
  const auto due = handovers_.next_expiry();
  if (!due) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Handovers::Clock::now());
  const guint delay = wait.count() > 0 ? static_cast<guint>(wait.count()) : 0;
  handover_expiry_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay,
      +[](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        self->handover_expiry_ = 0;
        self->handovers_.expire();
        self->schedule_handover_expiry();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkWebWindow>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); });
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                             gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->callbacks_.web_process_gone) self->callbacks_.web_process_gone(self->label_);
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->answer_page_dialog(false);
  self->destroyed_ = true;
  g_signal_handlers_disconnect_by_data(self->view_, self);
  g_signal_handlers_disconnect_by_data(self->context_, self);
  g_object_set_data(G_OBJECT(self->view_), kSelfKey, nullptr);
  // The application may drop its last reference to this window in the
  // callback, so it is the last thing done here.
  auto closed = self->callbacks_.closed;
  std::string label = self->label_;
  if (closed) closed(label);
}

}  // namespace tavro::fw::gtk
