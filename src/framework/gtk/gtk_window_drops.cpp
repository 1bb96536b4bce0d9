// Files the user drags from another program (a file manager) onto the web
// view. The engine does its own part of a drop (the page's drag events, an
// edit drop into a text field) after these handlers, which only watch:
//
// - the window's page hears of the drag through the framework's events
//   "tavro://drag-enter" (the files' paths and where the pointer is),
//   "tavro://drag-over" (where), "tavro://drag-drop" (paths and where) and
//   "tavro://drag-leave", in physical pixels of the web view;
// - the engine gives a page's drop handlers no files, so the dropped files
//   are opened here and their descriptors go to the page's content process
//   just before the engine's drop, where the bridge's page script makes them
//   the drop event's files (see kDropMessage);
// - a drop that no page takes would make the engine load what was dropped
//   in place of the page (a file, a link): that load is refused.
//
// Only the files of the drop itself, as the dragging program named them, are
// ever opened: nothing a page says leads here.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/gtk/content_protocol.h"
#include "framework/gtk/gtk_window.h"

namespace tavro::fw::gtk {

namespace {

// The most bytes of files one drop hands to a page, all of them together:
// the page's content process reads each into its memory as the page takes
// it, and the page's File copies it again. Files past this are left out of
// the page's drop; their paths still reach the framework's events.
constexpr std::uint64_t kMaxDroppedBytes = std::uint64_t{512} << 20;

// How long a drop's URLs stay refused as loads of the top frame, should the
// engine's load of one never come.
constexpr guint kDropLoadSeconds = 10;

bool is_target(GtkSelectionData* data, const char* name) {
  return gtk_selection_data_get_target(data) == gdk_atom_intern_static_string(name);
}

// What a browser gives as a file's type: the media type its name tells, or
// nothing when the name tells none.
std::string media_type(const std::string& name) {
  gboolean uncertain = FALSE;
  g_autofree char* content = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  g_autofree char* type = content ? g_content_type_get_mime_type(content) : nullptr;
  if (!type || g_strcmp0(type, "application/octet-stream") == 0) return "";
  return type;
}

Json position_json(GtkWidget* view, int x, int y) {
  const int scale = gtk_widget_get_scale_factor(view);
  return Json{{"x", x * scale}, {"y", y * scale}};
}

}  // namespace

void GtkWebWindow::attach_drops() {
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkWebWindow::on_drag_data), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkWebWindow::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkWebWindow::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkWebWindow::on_drag_drop), this);
}

void GtkWebWindow::emit_window_event(const char* event, Json payload) {
  if (callbacks_.window_event) callbacks_.window_event(label_, event, payload);
}

void GtkWebWindow::send_drag_types(const std::vector<std::string>& paths) {
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
  for (const std::string& path : paths) {
    g_autofree char* name = g_path_get_basename(path.c_str());
    g_variant_builder_add(&types, "s", media_type(name).c_str());
  }
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(kDragMessage, g_variant_new("(as)", &types)), nullptr, nullptr,
      nullptr);
}

void GtkWebWindow::end_drag() {
  if (drag_leave_idle_ != 0) g_source_remove(drag_leave_idle_);
  drag_leave_idle_ = 0;
  drag_ = nullptr;
  drag_paths_.clear();
  drag_urls_.clear();
  drag_told_ = false;
}

// The engine asks for the drag's data as the drag enters; its answer passes
// here first.
void GtkWebWindow::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint,
                                GtkSelectionData* data, guint, guint, gpointer self_data) {
  auto* self = static_cast<GtkWebWindow*>(self_data);
  if (self->destroyed_ || !data) return;
  if (context != self->drag_) {
    self->end_drag();
    self->drag_ = context;
  }
  if (is_target(data, "_NETSCAPE_URL")) {
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (length > 0) {
      std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
      self->drag_urls_.push_back(text.substr(0, text.find('\n')));
    }
    return;
  }
  if (!is_target(data, "text/uri-list")) return;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  for (char** uri = uris; uri && *uri; ++uri) {
    self->drag_urls_.emplace_back(*uri);
    g_autofree char* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path && g_path_is_absolute(path)) self->drag_paths_.emplace_back(path);
  }
  if (self->drag_paths_.empty() || self->drag_told_) return;
  self->drag_told_ = true;
  self->send_drag_types(self->drag_paths_);
  Json paths = Json::array();
  for (const std::string& path : self->drag_paths_) {
    g_autofree char* shown = g_filename_display_name(path.c_str());
    paths.push_back(shown);
  }
  self->emit_window_event(
      "tavro://drag-enter",
      Json{{"paths", paths},
           {"position", position_json(GTK_WIDGET(self->view_), self->drag_x_, self->drag_y_)}});
}

gboolean GtkWebWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint,
                                      gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) return FALSE;
  // The first motion comes before the engine has asked for the data.
  if (context != self->drag_) {
    // A drag that ended without a word (its program went away) is over.
    if (self->drag_told_) self->send_drag_types({});
    self->end_drag();
    self->drag_ = context;
  }
  self->drag_x_ = x;
  self->drag_y_ = y;
  if (self->drag_told_) {
    self->emit_window_event("tavro://drag-over",
                            Json{{"position", position_json(GTK_WIDGET(self->view_), x, y)}});
  }
  // The engine's own handler follows.
  return FALSE;
}

// GTK says the drag left before it says it was dropped: only a leave that no
// drop follows at once ends the drag.
void GtkWebWindow::on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_ || context != self->drag_ || self->drag_leave_idle_ != 0) return;
  self->drag_leave_idle_ = g_idle_add(
      +[](gpointer inner) -> gboolean {
        auto* window = static_cast<GtkWebWindow*>(inner);
        window->drag_leave_idle_ = 0;
        if (window->destroyed_) return G_SOURCE_REMOVE;
        const bool told = window->drag_told_;
        window->end_drag();
        if (told) {
          window->send_drag_types({});
          window->emit_window_event("tavro://drag-leave", nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean GtkWebWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint,
                                    gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_ || context != self->drag_) return FALSE;
  // Whatever the page makes of the drop, the engine must not load it in
  // the page's place.
  self->drop_loads_ = self->drag_urls_;
  if (self->drop_load_expiry_ != 0) g_source_remove(self->drop_load_expiry_);
  self->drop_load_expiry_ = g_timeout_add_seconds(
      kDropLoadSeconds,
      +[](gpointer inner) -> gboolean {
        auto* window = static_cast<GtkWebWindow*>(inner);
        window->drop_load_expiry_ = 0;
        window->drop_loads_.clear();
        return G_SOURCE_REMOVE;
      },
      self);
  if (self->drag_told_) {
    self->hand_dropped_files(self->drag_paths_);
    Json paths = Json::array();
    for (const std::string& path : self->drag_paths_) {
      g_autofree char* shown = g_filename_display_name(path.c_str());
      paths.push_back(shown);
    }
    self->emit_window_event(
        "tavro://drag-drop",
        Json{{"paths", paths}, {"position", position_json(GTK_WIDGET(self->view_), x, y)}});
  }
  self->end_drag();
  return FALSE;
}

// Opens each dropped regular file (a folder, a device or a pipe is left
// out) and sends the descriptors to the page's content process.
void GtkWebWindow::hand_dropped_files(const std::vector<std::string>& paths) {
  GVariantBuilder files;
  g_variant_builder_init(&files, G_VARIANT_TYPE("a(ssx)"));
  g_autoptr(GUnixFDList) fds = g_unix_fd_list_new();
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    // Not blocking: a pipe that was dropped would otherwise hold the window
    // until something writes to it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        total + static_cast<std::uint64_t>(info.st_size) > kMaxDroppedBytes) {
      ::close(fd);
      continue;
    }
    total += static_cast<std::uint64_t>(info.st_size);
    const bool added = g_unix_fd_list_append(fds, fd, nullptr) >= 0;
    ::close(fd);
    if (!added) continue;
    g_autofree char* name = g_filename_display_basename(path.c_str());
    const gint64 modified = static_cast<gint64>(info.st_mtim.tv_sec) * 1000 +
                            static_cast<gint64>(info.st_mtim.tv_nsec / 1000000);
    g_variant_builder_add(&files, "(ssx)", name, media_type(name).c_str(), modified);
  }
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new_with_fd_list(kDropMessage, g_variant_new("(a(ssx))", &files), fds),
      nullptr, nullptr, nullptr);
}

bool GtkWebWindow::is_drop_load(const std::string& url) {
  if (std::find(drop_loads_.begin(), drop_loads_.end(), url) == drop_loads_.end()) return false;
  drop_loads_.clear();
  return true;
}

}  // namespace tavro::fw::gtk
