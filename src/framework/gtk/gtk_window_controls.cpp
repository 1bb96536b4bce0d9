// What a page may do with the window beyond the queries: maximize it from a
// title bar of its own, and, in a build made for development, open the
// engine's inspector.

#include <gtk/gtk.h>

#include "build_config.h"
#include "framework/gtk/gtk_window.h"

namespace tavro::fw::gtk {

Result<void> GtkWebWindow::toggle_maximize() {
  if (destroyed_) return fail("the window is closed");
  GtkWindow* window = GTK_WINDOW(window_);
  if (!gtk_window_get_resizable(window)) return fail("the window cannot be maximized");
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

Result<void> GtkWebWindow::toggle_inspector() {
  if (!build::kInspector) return fail("the inspector is off in this build");
  if (destroyed_) return fail("the window is closed");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // Whether it is shown: noted here and when the user closes it.
  static constexpr const char* kShownKey = "tavro-inspector-shown";
  if (!g_object_get_data(G_OBJECT(inspector), "tavro-inspector-watched")) {
    g_object_set_data(G_OBJECT(inspector), "tavro-inspector-watched", GINT_TO_POINTER(1));
    g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector* closed, gpointer) {
                       g_object_set_data(G_OBJECT(closed), kShownKey, nullptr);
                     }),
                     nullptr);
  }
  if (g_object_get_data(G_OBJECT(inspector), kShownKey)) {
    webkit_web_inspector_close(inspector);
    g_object_set_data(G_OBJECT(inspector), kShownKey, nullptr);
  } else {
    webkit_web_inspector_show(inspector);
    g_object_set_data(G_OBJECT(inspector), kShownKey, GINT_TO_POINTER(1));
  }
  return {};
}

}  // namespace tavro::fw::gtk
